#include <Eigen/Dense>
#include <Rcpp.h>

#include "likelihood/normal_fiml.h"
#include "moment/quadratic_moments.h"
#include "r_interface/em_options.h"
#include "r_interface/messages.h"
#include "r_interface/numeric_arguments.h"
#include "r_interface/result_lists.h"

// The estimator judges every argument; the R objects are only viewed.
Rcpp::List rcpp_kappa_quadratic(const Rcpp::NumericMatrix& ratings, Rcpp::NumericVector scale_values) {
    namespace ri = zentroval::r_interface;
    const Eigen::Map<const Eigen::MatrixXd> x(ratings.begin(), ratings.nrow(), ratings.ncol());
    const Eigen::Map<const Eigen::VectorXd> scale(scale_values.begin(), scale_values.size());
    return ri::finish(zentroval::research::estimate_quadratic(x, scale), ri::make_estimation_list);
}

// NULL scale points ask for the chance scale of the rating range. The
// estimation runs in its own scope so that nothing of it is alive when the
// non-convergence warning is raised.
Rcpp::List rcpp_kappa_quadratic_fiml(const Rcpp::NumericMatrix& ratings,
                                     Rcpp::Nullable<Rcpp::NumericVector> scale_values,
                                     Rcpp::List control) {
    namespace ri = zentroval::r_interface;
    int max_iter = 0;
    const ri::NormalFimlList fitted = [&] {
        const Eigen::Map<const Eigen::MatrixXd> x(ratings.begin(), ratings.nrow(), ratings.ncol());
        Eigen::VectorXd scale;
        if (scale_values.isNotNull()) {
            const Rcpp::NumericVector given = ri::coerced_vector<REALSXP>(scale_values.get());
            scale = Eigen::Map<const Eigen::VectorXd>(given.begin(), given.size());
        }
        const zentroval::EmOptions options = ri::parse_em_options(control);
        max_iter = options.max_iter;
        return ri::finish_normal_fiml(zentroval::estimate_quadratic_normal_fiml(x, scale, options));
    }();
    return ri::warn_unless_converged(fitted, max_iter);
}
