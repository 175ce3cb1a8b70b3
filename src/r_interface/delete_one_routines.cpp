/*
 * Each routine here converts one kind of R input, sizes an output object by the number of matrix
 * rows, lets a complete-data delete-one estimator write into that storage, and passes the result
 * to finish. The output object must outlive the finish call, since both the estimator and the list
 * builder work on it.
 */
#include <Eigen/Dense>
#include <Rcpp.h>

#include <string>

#include "moment/delete_one.h"
#include "r_interface/categorical_input.h"
#include "r_interface/continuous_input.h"
#include "r_interface/count_input.h"
#include "r_interface/messages.h"
#include "r_interface/result_lists.h"

Rcpp::List rcpp_kappa_delete_one(const Rcpp::IntegerMatrix& ratings, std::string weight_type,
                                 Rcpp::Nullable<Rcpp::NumericVector> values,
                                 Rcpp::Nullable<Rcpp::IntegerVector> categories) {
    namespace ri = zentroval::r_interface;
    const ri::CategoricalLabels labels = ri::prepare_categorical_labels(ratings, weight_type, values, categories);
    // A missing rating reads as -1, which the estimator refuses.
    ri::DeleteOneOutputs outputs(ratings.nrow(), zentroval::kCodeDeleteOneCoefficients);
    // C++ leaves open which argument of finish is evaluated first, so with_outputs may be built
    // before the estimator has written anything. It is invoked only inside finish, after the error
    // check, and that is when the outputs are complete.
    return ri::finish(
        zentroval::delete_one_kappa_complete(labels.codes(ratings), labels.input.weights, outputs.storage()),
        ri::with_outputs(outputs));
}

Rcpp::List rcpp_kappa_continuous_delete_one(const Rcpp::NumericMatrix& ratings, std::string weight_type) {
    namespace ri = zentroval::r_interface;
    // The scale is the range of every finite rating, before any subject is
    // left out; a missing rating reaches the estimator, which refuses it.
    const ri::ContinuousInput input = ri::prepare_continuous_input(ratings);
    // The loss needs the lower and upper limits found above, so the input has to be prepared
    // first. An unknown weight word is reported with the prefix given here.
    const zentroval::loss::ContinuousLoss loss = ri::make_continuous_loss(
        weight_type, input.lower, input.upper, ri::message::unknown_continuous_delete_one_weight);
    ri::DeleteOneOutputs outputs(ratings.nrow(), zentroval::kContinuousDeleteOneCoefficients);
    return ri::finish(zentroval::delete_one_kappa_complete(input.ratings, loss, outputs.storage()),
                      ri::with_outputs(outputs));
}

Rcpp::List rcpp_kappa_counts_delete_one(const Rcpp::IntegerMatrix& counts, std::string weight_type,
                                        Rcpp::Nullable<Rcpp::NumericVector> values) {
    namespace ri = zentroval::r_interface;
    const ri::CountInput input = ri::prepare_count_input(counts, weight_type, values);
    ri::DeleteOneOutputs outputs(counts.nrow(), zentroval::kCountDeleteOneCoefficients);
    // Pooled weighting is fixed here and cannot be chosen from R.
    return ri::finish(zentroval::delete_one_kappa_counts_complete(input.counts, input.weights,
                                                                   zentroval::CountWeighting::pooled,
                                                                   outputs.storage()),
                      ri::with_outputs(outputs));
}
