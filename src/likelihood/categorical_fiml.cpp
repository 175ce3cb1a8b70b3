/*
 * Turns ratings and a weight matrix into three agreement estimates with their covariance. The work
 * splits in two: fit_fiml builds the patterns, checks identification, runs the EM and decomposes
 * the information without looking at the weights, and build_fiml_estimation then applies one
 * weight matrix to that result. estimate_fiml runs both parts once, while estimate_fiml_many
 * reuses a single fit for a list of matrices. In the second part, compute_tuple_chance_terms
 * supplies the disagreement and chance terms with their gradients, and the gradients carry the
 * information over to the covariance.
 */
#include "likelihood/categorical_fiml.h"

#include <cmath>
#include <limits>

#include "core/interrupt.h"
#include "core/kappa.h"
#include "core/pairwise_observation.h"
#include "loss/agreement_weights.h"

namespace zentroval {

namespace detail {

Result<FimlFit> fit_fiml(const Eigen::Ref<const Eigen::MatrixXi>& ratings, int K,
                         const EmOptions& options,
                         const std::function<Check()>& require_identified) {
    CategoricalPatternTable patterns;
    if (const Check failed = take_value(build_categorical_patterns(ratings, K), patterns)) {
        return *failed;
    }
    // Runs before the EM, so that unidentified data end here without the cost of a fit.
    if (const Check unidentified = require_identified()) {
        return *unidentified;
    }
    CategoricalEmFit fitted;
    if (const Check failed = take_value(fit_categorical_em(patterns, K, options), fitted)) {
        return *failed;
    }
    if (fitted.support.empty()) {
        return Error::numerical_error;
    }
    DualInformation dual;
    if (const Check failed = take_value(compute_dual_information(fitted, patterns, options), dual)) {
        return *failed;
    }
    return FimlFit{std::move(patterns), std::move(fitted), std::move(dual)};
}

namespace {

// The weighted estimators need every rater pair observed together.
Result<FimlFit> fit_pairwise_fiml(const Eigen::Ref<const Eigen::MatrixXi>& ratings, int K,
                                  const EmOptions& options) {
    // The lambdas hold ratings by reference, which is sound because fit_fiml calls them before it
    // returns. A code of -1 counts as not observed.
    return fit_fiml(ratings, K, options, [&ratings] {
        return require_pairwise_observation(
            ratings.rows(), static_cast<int>(ratings.cols()),
            [&ratings](std::ptrdiff_t i, int r) { return ratings(i, r) != -1; });
    });
}

// Takes the same threshold and chance test as the chance_usable calls in build_fiml_estimation.
// Change them together, or an estimate and its gradient row could disagree on whether the chance
// term counts.
double ratio_or_nan(double observed, double chance) {
    return kappa_step(observed, chance, kLikelihoodZero, ChanceTest::magnitude_above);
}

}  // namespace

Check require_fiml_shapes(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                          const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    const auto K = static_cast<int>(weights.rows());
    if (static_cast<int>(ratings.rows()) < 1 || static_cast<int>(ratings.cols()) < 2) {
        return Error::invalid_argument;
    }
    if (K != weights.cols()) {
        return Error::dimension_mismatch;
    }
    // A 0 by 0 weight matrix passes the square test above and is refused here.
    if (K < 1) {
        return Error::invalid_argument;
    }
    return std::nullopt;
}

// Quotient rule, where disagreement serves as the gradient of observed because observed is linear
// in the probabilities. With disagreement 1, chance gradient 0.4, observed 0.2 and chance 0.5 an
// entry is -(0.5 - 0.08) / 0.25 = -1.68. The caller has to rule out a chance of zero.
Eigen::VectorXd ratio_gradient(const Eigen::VectorXd& disagreement,
                               const Eigen::VectorXd& chance_gradient, double observed,
                               double chance) {
    return -(disagreement * chance - chance_gradient * observed) / (chance * chance);
}

// Passes over the support twice: the first pass fills the marginals M, and the gradients in the
// second need M complete. The factor h averages over the R(R-1)/2 rater pairs, so it is 1/3 for
// three raters.
TupleChanceTerms compute_tuple_chance_terms(const CategoricalEmFit& fit,
                                            const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    const int K = fit.category_count;
    const int R = fit.rater_count;
    const Eigen::Index S = fit.probabilities.size();
    const double h = 2.0 / (static_cast<double>(R) * static_cast<double>(R - 1));
    const Eigen::MatrixXd D = loss::disagreement_matrix(weights);

    TupleChanceTerms terms{Eigen::VectorXd(S), Eigen::VectorXd(S), Eigen::VectorXd(S), 0, 0, 0};
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(R, D.cols());
    std::vector<int> c(static_cast<std::size_t>(R));
    for (Eigen::Index s = 0; s < S; ++s) {
        decode_cell(fit.support[static_cast<std::size_t>(s)], K, c);
        poll_interrupt(static_cast<std::uint64_t>(R * R));
        double sum = 0.0;
        for (int a = 0; a < R; ++a) {
            for (int b = a + 1; b < R; ++b) {
                // Pairs are taken with a < b only, so for an asymmetric D the lower-numbered rater
                // always gives the row. The chance term and its gradient below keep the same
                // orientation.
                sum += D(c[a], c[b]);
            }
        }
        terms.disagreement[s] = h * sum;
        for (int a = 0; a < R; ++a) {
            // After the loop M(a, k) is the fitted probability that rater a gives category k.
            M(a, c[a]) += fit.probabilities[s];
        }
    }

    // Y(a, l) = sum_k M(a, k) D(k, l); X(b, k) = sum_l D(k, l) M(b, l).
    const Eigen::MatrixXd Y = M * D;
    const Eigen::MatrixXd X = M * D.transpose();
    double rater = 0.0;
    for (int a = 0; a < R; ++a) {
        for (int b = a + 1; b < R; ++b) {
            rater += Y.row(a).dot(M.row(b));
        }
    }
    terms.rater_chance = h * rater;
    // m is the average of the raters' marginals, and the pooled chance is the quadratic form m'Dm.
    // Its derivative in m is (D + D')m, which v holds so that D need not be symmetric.
    const Eigen::VectorXd m = M.colwise().sum().transpose() / static_cast<double>(R);
    terms.pooled_chance = (m.transpose() * D).dot(m);
    const Eigen::VectorXd v = (D + D.transpose()) * m;

    for (Eigen::Index s = 0; s < S; ++s) {
        decode_cell(fit.support[static_cast<std::size_t>(s)], K, c);
        poll_interrupt(static_cast<std::uint64_t>(R * R));
        double gradient = 0.0;
        double pooled = 0.0;
        for (int a = 0; a < R; ++a) {
            for (int b = a + 1; b < R; ++b) {
                // Product rule on the pair term: a unit of probability on cell s raises M(a, c[a])
                // and M(b, c[b]) by one. The first change contributes X(b, c[a]) and the second
                // Y(a, c[b]).
                gradient += X(b, c[a]) + Y(a, c[b]);
            }
            pooled += v[c[a]];
        }
        terms.rater_gradient[s] = h * gradient;
        // A unit of probability on the cell moves m by 1/R at each rater's code, hence the
        // division by R.
        terms.pooled_gradient[s] = pooled / static_cast<double>(R);
    }
    // The plain mean of D, which does not depend on the fit and so has no gradient of its own.
    // With 0 on the diagonal and 1 elsewhere, K = 3 gives 6/9.
    terms.uniform_chance = D.sum() / (static_cast<double>(K) * static_cast<double>(K));
    return terms;
}

Result<Estimation> build_fiml_estimation(const CategoricalPatternTable& table,
                                         const CategoricalEmFit& fit,
                                         const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                         const DualInformation& dual) {
    const TupleChanceTerms terms = compute_tuple_chance_terms(fit, weights);
    const double observed = fit.probabilities.dot(terms.disagreement);
    const double Er = terms.rater_chance;
    const double Ep = terms.pooled_chance;
    const double Eu = terms.uniform_chance;

    Eigen::VectorXd estimates(3);
    estimates << ratio_or_nan(observed, Er), ratio_or_nan(observed, Ep), ratio_or_nan(observed, Eu);

    // Rows follow the order of estimates: rater-specific, pooled, uniform. A row stays at zero
    // when its chance term is not usable, which avoids dividing by a value near zero.
    Eigen::MatrixXd gradient = Eigen::MatrixXd::Zero(3, fit.probabilities.size());
    if (chance_usable(Er, kLikelihoodZero, ChanceTest::magnitude_above)) {
        gradient.row(0) =
            ratio_gradient(terms.disagreement, terms.rater_gradient, observed, Er).transpose();
    }
    if (chance_usable(Ep, kLikelihoodZero, ChanceTest::magnitude_above)) {
        gradient.row(1) =
            ratio_gradient(terms.disagreement, terms.pooled_gradient, observed, Ep).transpose();
    }
    if (chance_usable(Eu, kLikelihoodZero, ChanceTest::magnitude_above)) {
        gradient.row(2) = (-terms.disagreement / Eu).transpose();
    }

    FimlVariance v;
    if (const Check failed = take_value(compute_fiml_variance(table, fit, dual, gradient), v)) {
        return *failed;
    }
    return Estimation{std::move(estimates), std::move(v.vcov), std::move(v.psi),
                      std::move(v.null_frac), std::move(v.se_cutoff_ratio)};
}

}  // namespace detail

Result<Estimation> estimate_fiml(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                 const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                 EmOptions options) {
    // Has to come first, since K is read from the weight matrix for the fit below.
    if (const Check bad = detail::require_fiml_shapes(ratings, weights)) {
        return *bad;
    }
    detail::FimlFit f;
    if (const Check failed =
            take_value(detail::fit_pairwise_fiml(ratings, static_cast<int>(weights.rows()), options),
                       f)) {
        return *failed;
    }
    return detail::build_fiml_estimation(f.table, f.fit, weights, f.dual);
}

namespace research {

Result<std::vector<Estimation>> estimate_fiml_many(
    const Eigen::Ref<const Eigen::MatrixXi>& ratings,
    const std::vector<Eigen::MatrixXd>& weight_matrices, EmOptions options) {
    const auto n = static_cast<int>(ratings.rows());
    const auto R = static_cast<int>(ratings.cols());
    if (n < 1 || R < 2 || weight_matrices.empty()) {
        return Error::invalid_argument;
    }
    const auto K = static_cast<int>(weight_matrices.front().rows());
    if (K < 1) {
        return Error::invalid_argument;
    }
    // All matrices must share the K of the first one, because a single fit serves them all. They
    // are checked before that fit, so a wrong shape costs no EM run.
    for (const auto& W : weight_matrices) {
        if (W.rows() != K || W.cols() != K) {
            return Error::dimension_mismatch;
        }
    }
    detail::FimlFit f;
    if (const Check failed = take_value(detail::fit_pairwise_fiml(ratings, K, options), f)) {
        return *failed;
    }
    std::vector<Estimation> results;
    results.reserve(weight_matrices.size());
    // Results keep the order of weight_matrices. A failure for one matrix ends the call with that
    // error, and the results gathered so far are dropped.
    for (const auto& W : weight_matrices) {
        Estimation estimation;
        if (const Check failed =
                take_value(detail::build_fiml_estimation(f.table, f.fit, W, f.dual), estimation)) {
            return *failed;
        }
        results.push_back(std::move(estimation));
    }
    return results;
}

}  // namespace research

}  // namespace zentroval
