#include "r_interface/categorical_input.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "loss/agreement_weights.h"
#include "r_interface/messages.h"
#include "r_interface/numeric_arguments.h"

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

// Label ranges up to this wide get a dense lookup table; wider ones are sorted.
constexpr std::int64_t kDenseLabelRange = std::int64_t{1} << 22;

struct LabelRange {
    int lowest = 0;
    int highest = -1;

    std::int64_t width() const { return std::int64_t{highest} - lowest + 1; }
};

template <class Labels>
LabelRange label_range(const Labels& labels) {
    LabelRange range{std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
    for (const int x : labels) {
        if (x != NA_INTEGER) {
            range.lowest = std::min(range.lowest, x);
            range.highest = std::max(range.highest, x);
        }
    }
    return range;
}

// Marks of the labels met, over a range that widens to take in each new
// label and at least doubles when it widens, so that one pass suffices; it
// gives up once the range would pass kDenseLabelRange. A last, spare mark
// takes the missing label (INT_MIN, below every range) and every label
// outside the range, so that chunks of labels are marked without a branch
// per label: missing ratings come at random, new labels rarely.
class LabelMarks {
public:
    // Marks the labels of [x, end), missing ones aside; false once they
    // span more than kDenseLabelRange. A chunk that met a label outside the
    // range is marked again label by label, widening the range as it goes.
    bool mark_all(const int* x, const int* end) {
        constexpr std::ptrdiff_t kChunk = 4096;
        while (x != end) {
            const int* stop = x + std::min(kChunk, end - x);
            if (!mark_inside(x, stop)) {
                for (; x != stop; ++x) {
                    if (*x != NA_INTEGER && !mark(*x)) {
                        return false;
                    }
                }
            }
            x = stop;
        }
        return true;
    }

    std::vector<int> labels() const {
        std::vector<int> found;
        for (std::size_t k = 0; k + 1 < used_.size(); ++k) {
            if (used_[k] != 0) {
                found.push_back(static_cast<int>(lowest_ + static_cast<std::int64_t>(k)));
            }
        }
        return found;
    }

private:
    // True when every label of [x, end) but the missing ones lies in the range.
    bool mark_inside(const int* x, const int* end) {
        char* used = used_.data();
        const std::uint64_t spare = used_.size() - 1;
        const std::int64_t lowest = lowest_;
        std::size_t outside = 0;
        std::size_t missing = 0;
        for (; x != end; ++x) {
            const auto k = static_cast<std::uint64_t>(std::int64_t{*x} - lowest);
            const bool inside = k < spare;
            used[inside ? k : spare] = 1;
            outside += inside ? 0u : 1u;
            missing += *x == NA_INTEGER ? 1u : 0u;
        }
        return outside == missing;
    }

    bool mark(int label) {
        std::int64_t k = std::int64_t{label} - lowest_;
        if (k < 0 || k + 1 >= static_cast<std::int64_t>(used_.size())) {
            if (!widen(label)) {
                return false;
            }
            k = std::int64_t{label} - lowest_;
        }
        used_[static_cast<std::size_t>(k)] = 1;
        return true;
    }

    bool widen(int label) {
        const auto width = static_cast<std::int64_t>(used_.size() - 1);
        const bool empty = width == 0;
        const std::int64_t low = empty ? label : std::min<std::int64_t>(lowest_, label);
        const std::int64_t high = empty ? label : std::max<std::int64_t>(lowest_ + width - 1, label);
        if (high - low + 1 > kDenseLabelRange) {
            return false;
        }
        const std::int64_t grown = std::min(std::max(high - low + 1, 2 * width), kDenseLabelRange);
        // The slack goes on the side the range grew towards, within the
        // range of R's integers, which stops just above the missing value.
        const std::int64_t new_low =
            label < lowest_ || empty
                ? std::max<std::int64_t>(high - grown + 1, std::int64_t{std::numeric_limits<int>::min()} + 1)
                : low;
        std::vector<char> wider(static_cast<std::size_t>(grown) + 1, 0);
        for (std::int64_t k = 0; k < width; ++k) {
            wider[static_cast<std::size_t>(lowest_ + k - new_low)] = used_[static_cast<std::size_t>(k)];
        }
        used_.swap(wider);
        lowest_ = new_low;
        return true;
    }

    std::int64_t lowest_ = 0;
    std::vector<char> used_ = std::vector<char>(1, 0);
};

// The observed labels, ascending: marked in one pass over a narrow label
// range, otherwise sorted.
std::vector<int> observed_labels(const Rcpp::IntegerMatrix& ratings) {
    LabelMarks marks;
    if (marks.mark_all(ratings.begin(), ratings.end())) {
        return marks.labels();
    }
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
    const Rcpp::IntegerVector declared = coerced_vector<INTSXP>(categories);
    std::vector<int> labels(declared.begin(), declared.end());
    std::vector<int> sorted = labels;
    std::sort(sorted.begin(), sorted.end());
    const bool has_missing = std::find(labels.begin(), labels.end(), NA_INTEGER) != labels.end();
    if (has_missing || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        Rcpp::stop(message::categories_not_distinct);
    }
    return labels;
}

// Category index of every label: a dense table over a narrow label range,
// otherwise binary search in sorted (label, index) pairs. -1: not a category.
class CategoryLookup {
public:
    explicit CategoryLookup(const std::vector<int>& labels) : range_(label_range(labels)) {
        if (labels.empty()) {
            return;
        }
        if (range_.width() <= kDenseLabelRange) {
            dense_.assign(static_cast<std::size_t>(range_.width()), -1);
            for (std::size_t k = 0; k < labels.size(); ++k) {
                dense_[static_cast<std::size_t>(labels[k] - range_.lowest)] = static_cast<int>(k);
            }
            return;
        }
        sorted_.resize(labels.size());
        for (std::size_t k = 0; k < labels.size(); ++k) {
            sorted_[k] = {labels[k], static_cast<int>(k)};
        }
        std::sort(sorted_.begin(), sorted_.end());
    }

    bool dense() const { return !dense_.empty(); }
    int lowest() const { return range_.lowest; }

    // The dense table, which leaves the lookup unusable.
    std::vector<int> take_dense() { return std::move(dense_); }

    int operator()(int label) const {
        if (label < range_.lowest || label > range_.highest) {
            return -1;
        }
        if (!dense_.empty()) {
            return dense_[static_cast<std::size_t>(label - range_.lowest)];
        }
        const auto found = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(label, 0));
        return (found != sorted_.end() && found->first == label) ? found->second : -1;
    }

private:
    LabelRange range_;
    std::vector<int> dense_;
    std::vector<std::pair<int, int>> sorted_;
};

Eigen::MatrixXi map_to_indices(const Rcpp::IntegerMatrix& ratings, const CategoryLookup& lookup) {
    Eigen::MatrixXi indices(ratings.nrow(), ratings.ncol());
    const int* x = ratings.begin();
    for (Eigen::Index cell = 0; cell < indices.size(); ++cell) {
        if (x[cell] == NA_INTEGER) {
            indices.data()[cell] = -1;
            continue;
        }
        const int k = lookup(x[cell]);
        if (k < 0) {
            Rcpp::stop(message::rating_not_declared);
        }
        indices.data()[cell] = k;
    }
    return indices;
}

void require_declared(const Rcpp::IntegerMatrix& ratings, const CategoryLookup& lookup) {
    for (const int x : ratings) {
        if (x != NA_INTEGER && lookup(x) < 0) {
            Rcpp::stop(message::rating_not_declared);
        }
    }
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
    const Rcpp::NumericVector given = coerced_vector<REALSXP>(values.get());
    if (given.size() != K) {
        Rcpp::stop(message::values_length);
    }
    return Eigen::Map<const Eigen::VectorXd>(given.begin(), K);
}

std::vector<int> category_labels(const Rcpp::IntegerMatrix& ratings,
                                 const Rcpp::Nullable<Rcpp::IntegerVector>& categories) {
    if (ratings.nrow() < 1 || !any_rating_present(ratings)) {
        Rcpp::stop(message::all_missing);
    }
    return categories.isNull() ? observed_labels(ratings) : declared_categories(categories.get());
}

// Scores and weights of the categories, once every rating has its category.
void finish_input(CategoricalInput& input, const std::vector<int>& labels, const std::string& weight_type,
                  const Rcpp::Nullable<Rcpp::NumericVector>& values) {
    input.category_count = static_cast<int>(labels.size());
    input.values = category_scores(values, labels);
    input.weights = make_weight_matrix(input.category_count, weight_type, input.values);
}

}  // namespace

CategoricalInput prepare_categorical_input(const Rcpp::IntegerMatrix& ratings,
                                           const std::string& weight_type,
                                           const Rcpp::Nullable<Rcpp::NumericVector>& values,
                                           const Rcpp::Nullable<Rcpp::IntegerVector>& categories) {
    const std::vector<int> labels = category_labels(ratings, categories);
    CategoricalInput input;
    input.ratings = map_to_indices(ratings, CategoryLookup(labels));
    finish_input(input, labels, weight_type, values);
    return input;
}

LabelCodes CategoricalLabels::codes(const Rcpp::IntegerMatrix& ratings) const {
    const bool converted = input.ratings.size() > 0;
    LabelCodes codes;
    codes.labels = converted ? input.ratings.data() : ratings.begin();
    codes.subjects = ratings.nrow();
    codes.raters = ratings.ncol();
    codes.missing = converted ? -1 : NA_INTEGER;
    codes.lowest = lowest;
    codes.code = table.data();
    codes.table_size = static_cast<Eigen::Index>(table.size());
    return codes;
}

CategoricalLabels prepare_categorical_labels(const Rcpp::IntegerMatrix& ratings,
                                             const std::string& weight_type,
                                             const Rcpp::Nullable<Rcpp::NumericVector>& values,
                                             const Rcpp::Nullable<Rcpp::IntegerVector>& categories) {
    const std::vector<int> labels = category_labels(ratings, categories);
    CategoricalLabels out;
    CategoryLookup lookup(labels);
    if (lookup.dense()) {
        // Observed labels are in the table by construction; declared ones are checked.
        if (!categories.isNull()) {
            require_declared(ratings, lookup);
        }
        out.lowest = lookup.lowest();
        out.table = lookup.take_dense();
    } else {
        out.input.ratings = map_to_indices(ratings, lookup);
        out.table.resize(labels.size());
        std::iota(out.table.begin(), out.table.end(), 0);
    }
    finish_input(out.input, labels, weight_type, values);
    return out;
}

Eigen::MatrixXd make_weight_matrix(int K, const std::string& weight_type, const Eigen::VectorXd& values) {
    const auto& scheme = find_named_or_stop(kWeightSchemes, weight_type, message::unknown_weight);
    Result<Eigen::MatrixXd> weights = scheme.build(K, values);
    return unwrap_or_stop(weights);
}

}  // namespace zentroval::r_interface
