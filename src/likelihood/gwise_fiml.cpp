/*
 * Estimates two g-wise agreement coefficients from ratings that may have gaps, one with chance
 * taken from each rater's own category shares and one from the shares averaged over raters. The EM
 * fit puts probabilities on a support of complete rating tuples, and each support cell then gets a
 * mean distance and two chance slopes. Their gradients go to the variance step together with the
 * fit's own pattern table and information, so the order of support cells has to stay the same
 * throughout.
 */
#include "likelihood/gwise_fiml.h"

#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/kappa.h"
#include "core/tuple_observation.h"
#include "likelihood/categorical_fiml.h"
#include "moment/gwise_enumeration.h"

namespace zentroval {

namespace {

using detail::RaterList;

// Rows of the estimates and of the gradient, and so columns of psi.
constexpr Eigen::Index kByRater = 0;
constexpr Eigen::Index kPooled = 1;
constexpr Eigen::Index kCoefficients = 2;

// Takes the same threshold and test as the kappa_step calls below. Change them together, or a
// coefficient and its gradient row could rest on different decisions about the same chance value.
bool usable(double chance) {
    return detail::chance_usable(chance, detail::kLikelihoodZero,
                                 detail::ChanceTest::magnitude_above);
}

}  // namespace

Result<Estimation> estimate_fiml_gwise(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                       loss::GwiseCategoricalDistance distance,
                                       EmOptions em_options, GwiseOptions gwise_options) {
    if (const Check bad =
            detail::require_gwise_shape(ratings.rows(), ratings.cols(), gwise_options)) {
        return *bad;
    }
    const int K = distance.category_count;
    // The kernel is called for every subset and support cell below, so a null one has to be
    // stopped here.
    if (K < 1 || distance.kernel == nullptr) {
        return Error::invalid_argument;
    }
    const auto R = static_cast<int>(ratings.cols());
    const int g = detail::effective_g(gwise_options, R);
    // Every g-subset of raters must be seen together; the check walks them
    // all, so their number is bounded first.
    const auto require_tuples_observed = [&]() -> Check {
        if (const Check over =
                detail::require_combinations_within(R, g, gwise_options.max_tuples)) {
            return over;
        }
        const Eigen::MatrixXi observed = (ratings.array() != -1).cast<int>();
        return detail::require_complete_tuple_observation(observed, g);
    };
    detail::FimlFit fitted;
    if (const Check failed = take_value(
            detail::fit_fiml(ratings, K, em_options, require_tuples_observed), fitted)) {
        return *failed;
    }
    const detail::CategoricalEmFit& fit = fitted.fit;
    // Checked only now, after the fit, so that fitting errors come first.
    if (const Check over = detail::require_power_within(K, g, gwise_options.max_tuples)) {
        return *over;
    }

    const auto q = static_cast<double>(detail::rater_combination_count(R, g));
    const Eigen::Index S = fit.probabilities.size();
    Eigen::MatrixXi tuples(R, S);
    // P(r, k) is the fitted probability that rater r gives category k. With two raters, a cell
    // coded (0, 1) of probability 0.3 adds 0.3 to both P(0, 0) and P(1, 1).
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(R, K);
    std::vector<int> codes(static_cast<std::size_t>(R));
    for (Eigen::Index s = 0; s < S; ++s) {
        detail::decode_cell(fit.support[static_cast<std::size_t>(s)], K, codes);
        for (int r = 0; r < R; ++r) {
            tuples(r, s) = codes[static_cast<std::size_t>(r)];
            P(r, codes[static_cast<std::size_t>(r)]) += fit.probabilities[s];
        }
    }
    const Eigen::VectorXd p = P.colwise().sum().transpose() / static_cast<double>(R);

    // One combination at a time: its given-one table is formed once and read
    // for every support cell.
    Eigen::VectorXd d = Eigen::VectorXd::Zero(S);
    Eigen::VectorXd e1 = Eigen::VectorXd::Zero(S);
    std::vector<int> subset(static_cast<std::size_t>(g));
    double rater_sum = 0.0;
    detail::for_each_combination(R, g, [&](const RaterList& c) {
        poll_interrupt(static_cast<std::uint64_t>(S) * static_cast<std::uint64_t>(g));
        rater_sum += detail::expected_by_rater_distance(distance, P, c);
        const Eigen::MatrixXd G = detail::tabulate_by_rater_given_one(distance, P, c);
        for (Eigen::Index s = 0; s < S; ++s) {
            // Chance for a subset is a product over its raters' rows of P, so its derivative in
            // the probability of cell s is a sum with one term per rater j: the expected distance
            // with j held at its code in s.
            double slope = 0.0;
            for (int j = 0; j < g; ++j) {
                subset[static_cast<std::size_t>(j)] = tuples(c[static_cast<std::size_t>(j)], s);
                slope += G(j, subset[static_cast<std::size_t>(j)]);
            }
            d[s] += distance.kernel(subset.data(), g, K);
            e1[s] += slope;
        }
    });
    // Both sums ran over all q subsets, so dividing here and in E1 turns them into means on the
    // same scale.
    d /= q;
    e1 /= q;
    const double E1 = rater_sum / q;

    const double E2 = detail::expected_pooled_distance(distance, p, g);
    const Eigen::VectorXd slopes =
        detail::tabulate_pooled_given_one(distance, p, g).colwise().sum().transpose();
    Eigen::VectorXd e2 = Eigen::VectorXd::Zero(S);
    for (Eigen::Index s = 0; s < S; ++s) {
        for (int r = 0; r < R; ++r) {
            // Raising the probability of cell s moves p by 1/R for each rater's code in it. Codes
            // (0, 0, 1) therefore give (2 * slopes[0] + slopes[1]) / 3 after the division below.
            e2[s] += slopes[tuples(r, s)];
        }
    }
    e2 /= static_cast<double>(R);

    const double Do = fit.probabilities.dot(d);
    Eigen::VectorXd estimates(kCoefficients);
    estimates[kByRater] = detail::kappa_step(Do, E1, detail::kLikelihoodZero,
                                             detail::ChanceTest::magnitude_above);
    estimates[kPooled] = detail::kappa_step(Do, E2, detail::kLikelihoodZero,
                                            detail::ChanceTest::magnitude_above);
    // A row stays zero when its chance value is not usable, which keeps ratio_gradient from being
    // called with a divisor near zero.
    Eigen::MatrixXd gradient = Eigen::MatrixXd::Zero(kCoefficients, S);
    if (usable(E1)) {
        gradient.row(kByRater) = detail::ratio_gradient(d, e1, Do, E1).transpose();
    }
    if (usable(E2)) {
        gradient.row(kPooled) = detail::ratio_gradient(d, e2, Do, E2).transpose();
    }

    detail::FimlVariance v;
    if (const Check failed = take_value(
            detail::compute_fiml_variance(fitted.table, fit, fitted.dual, gradient), v)) {
        return *failed;
    }
    return Estimation{std::move(estimates), std::move(v.vcov), std::move(v.psi),
                      std::move(v.null_frac), std::move(v.se_cutoff_ratio)};
}

}  // namespace zentroval
