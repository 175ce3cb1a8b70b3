#include <Eigen/Dense>
#include <Rcpp.h>

#include "moment/quadratic_moments.h"
#include "r_interface/messages.h"
#include "r_interface/result_lists.h"

// The estimator judges every argument; the R objects are only viewed.
Rcpp::List rcpp_kappa_quadratic(const Rcpp::NumericMatrix& ratings, Rcpp::NumericVector scale_values) {
    namespace ri = zentroval::r_interface;
    const Eigen::Map<const Eigen::MatrixXd> x(ratings.begin(), ratings.nrow(), ratings.ncol());
    const Eigen::Map<const Eigen::VectorXd> scale(scale_values.begin(), scale_values.size());
    return ri::finish(zentroval::research::estimate_quadratic(x, scale), ri::make_estimation_list);
}
