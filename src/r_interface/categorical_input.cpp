#include "r_interface/categorical_input.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "loss/agreement_weights.h"
#include "r_interface/messages.h"

namespace zentroval::r_interface {

namespace {

template <loss::Weights (*build)(int)>
loss::Weights ignoring_scores(int K, const loss::Scores&) {
    return build(K);
}

struct WeightScheme {
    const char* name;
    loss::Weights (*build)(int, const loss::Scores&);
};

// First match wins.
constexpr WeightScheme kWeightSchemes[] = {
    {"identity", ignoring_scores<loss::identity_weights>},
    {"unweighted", ignoring_scores<loss::identity_weights>},
    {"linear", loss::linear_weights},
    {"quadratic", loss::quadratic_weights},
    {"ordinal", ignoring_scores<loss::ordinal_weights>},
    {"radical", loss::radical_weights},
    {"ratio", loss::ratio_weights},
    {"circular", loss::circular_weights},
    {"bipolar", loss::bipolar_weights},
};

bool any_rating_present(const Rcpp::IntegerMatrix& ratings) {
    for (int i = 0; i < ratings.nrow(); ++i) {
        for (int r = 0; r < ratings.ncol(); ++r) {
            if (ratings(i, r) != NA_INTEGER) {
                return true;
            }
        }
    }
    return false;
}

std::vector<int> observed_categories(const Rcpp::IntegerMatrix& ratings) {
    std::vector<int> labels;
    for (const int x : ratings) {
        if (x != NA_INTEGER) {
            labels.push_back(x);
        }
    }
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

std::vector<int> declared_categories(SEXP categories) {
    const Rcpp::IntegerVector declared = Rcpp::as<Rcpp::IntegerVector>(categories);
    std::vector<int> labels(declared.begin(), declared.end());
    std::vector<int> sorted = labels;
    std::sort(sorted.begin(), sorted.end());
    const bool has_missing = std::find(labels.begin(), labels.end(), NA_INTEGER) != labels.end();
    if (has_missing || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        Rcpp::stop(message::categories_not_distinct);
    }
    return labels;
}

// Category index of every rating through a sorted (label, index) table.
Eigen::MatrixXi map_to_indices(const Rcpp::IntegerMatrix& ratings, const std::vector<int>& labels) {
    std::vector<std::pair<int, int>> lookup(labels.size());
    for (std::size_t k = 0; k < labels.size(); ++k) {
        lookup[k] = {labels[k], static_cast<int>(k)};
    }
    std::sort(lookup.begin(), lookup.end());
    Eigen::MatrixXi indices(ratings.nrow(), ratings.ncol());
    for (int i = 0; i < ratings.nrow(); ++i) {
        for (int r = 0; r < ratings.ncol(); ++r) {
            const int x = ratings(i, r);
            if (x == NA_INTEGER) {
                indices(i, r) = -1;
                continue;
            }
            const auto found = std::lower_bound(lookup.begin(), lookup.end(), std::make_pair(x, 0));
            if (found == lookup.end() || found->first != x) {
                Rcpp::stop(message::rating_not_declared);
            }
            indices(i, r) = found->second;
        }
    }
    return indices;
}

Eigen::VectorXd category_scores(const Rcpp::Nullable<Rcpp::NumericVector>& values,
                                const std::vector<int>& labels) {
    const auto K = static_cast<Eigen::Index>(labels.size());
    if (values.isNull()) {
        Eigen::VectorXd scores(K);
        for (Eigen::Index k = 0; k < K; ++k) {
            scores[k] = static_cast<double>(labels[static_cast<std::size_t>(k)]);
        }
        return scores;
    }
    const Rcpp::NumericVector given = Rcpp::as<Rcpp::NumericVector>(values.get());
    if (given.size() != K) {
        Rcpp::stop(message::values_length);
    }
    return Eigen::Map<const Eigen::VectorXd>(given.begin(), K);
}

}  // namespace

CategoricalInput prepare_categorical_input(const Rcpp::IntegerMatrix& ratings,
                                           const std::string& weight_type,
                                           const Rcpp::Nullable<Rcpp::NumericVector>& values,
                                           const Rcpp::Nullable<Rcpp::IntegerVector>& categories) {
    if (ratings.nrow() < 1 || !any_rating_present(ratings)) {
        Rcpp::stop(message::all_missing);
    }
    const std::vector<int> labels =
        categories.isNull() ? observed_categories(ratings) : declared_categories(categories.get());
    CategoricalInput input;
    input.category_count = static_cast<int>(labels.size());
    input.ratings = map_to_indices(ratings, labels);
    input.values = category_scores(values, labels);
    input.weights = make_weight_matrix(input.category_count, weight_type, input.values);
    return input;
}

Eigen::MatrixXd make_weight_matrix(int K, const std::string& weight_type, const Eigen::VectorXd& values) {
    for (const auto& scheme : kWeightSchemes) {
        if (weight_type == scheme.name) {
            Result<Eigen::MatrixXd> weights = scheme.build(K, values);
            return unwrap_or_stop(weights);
        }
    }
    stop_with_name(message::unknown_weight, weight_type);
}

}  // namespace zentroval::r_interface
