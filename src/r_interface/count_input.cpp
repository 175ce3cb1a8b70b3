#include "r_interface/count_input.h"

#include "r_interface/categorical_input.h"
#include "r_interface/messages.h"

namespace zentroval::r_interface {

CountInput prepare_count_input(const Rcpp::IntegerMatrix& counts, const std::string& weight_type,
                               const Rcpp::Nullable<Rcpp::NumericVector>& values) {
    const int K = counts.ncol();
    if (K < 1) {
        Rcpp::stop(message::no_category_column);
    }
    CountInput input;
    input.counts = Eigen::Map<const Eigen::MatrixXi>(counts.begin(), counts.nrow(), K);
    Eigen::VectorXd scores;
    if (values.isNull()) {
        scores = Eigen::VectorXd::LinSpaced(K, 1.0, static_cast<double>(K));
    } else {
        const Rcpp::NumericVector given = Rcpp::as<Rcpp::NumericVector>(values.get());
        if (given.size() != K) {
            Rcpp::stop(message::values_length_columns);
        }
        scores = Eigen::Map<const Eigen::VectorXd>(given.begin(), K);
    }
    input.weights = make_weight_matrix(K, weight_type, scores);
    return input;
}

}  // namespace zentroval::r_interface
