/*
 * Breaks the delta-method variance of a weighted agreement coefficient into one contribution per
 * eigenvector of the observed information. It fits the patterns by EM, forms the coefficient and
 * its gradient over the support, drops one reference cell to get free parameters, and then
 * projects the gradient on each eigenvector.
 */
#include "likelihood/louis_diagnostic.h"

#include <cmath>

#include "core/thresholds.h"
#include "likelihood/categorical_em.h"
#include "likelihood/categorical_fiml.h"
#include "likelihood/categorical_patterns.h"
#include "likelihood/fiml_information.h"

namespace zentroval::detail {

Result<FimlLouisDiagnostic> diagnose_fiml_louis(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                                const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                EmOptions options) {
    if (const Check bad = require_fiml_shapes(ratings, weights)) {
        return *bad;
    }
    const auto R = static_cast<int>(ratings.cols());
    const auto K = static_cast<int>(weights.rows());
    CategoricalPatternTable table;
    if (const Check failed = take_value(build_categorical_patterns(ratings, K), table)) {
        return *failed;
    }
    CategoricalEmFit fit;
    if (const Check failed = take_value(fit_categorical_em(table, K, options), fit)) {
        return *failed;
    }
    const Eigen::Index S = fit.probabilities.size();
    if (S == 0) {
        return Error::numerical_error;
    }

    const TupleChanceTerms terms = compute_tuple_chance_terms(fit, weights);
    const double observed = fit.probabilities.dot(terms.disagreement);
    const double Er = terms.rater_chance;
    if (std::abs(Er) <= kLikelihoodZero) {
        return Error::numerical_error;
    }
    const Eigen::VectorXd gamma = ratio_gradient(terms.disagreement, terms.rater_gradient, observed, Er);

    FimlLouisDiagnostic out;
    out.estimate = 1.0 - observed / Er;
    out.category_count = K;
    out.rater_count = R;
    out.item_count = fit.item_count;
    out.support_size = static_cast<std::uint64_t>(S);
    // With one support cell there are no free parameters, so the information would be empty and
    // lambda[count - 1] below out of range.
    if (S == 1) {
        return out;
    }

    const std::int64_t r = find_reference_cell(fit.probabilities);
    const auto scores = compute_pattern_scores(fit, table, r);
    Eigen::VectorXd g(S - 1);
    for (Eigen::Index j = 0; j < S; ++j) {
        if (j != r) {
            // The reference probability is one minus the others, so moving cell j also moves r the
            // opposite way, hence the difference. With S = 4 and r = 1, cells 0, 2 and 3 fill
            // g[0], g[1] and g[2].
            g[j > r ? j - 1 : j] = gamma[j] - gamma[r];
        }
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(
        compute_parameter_information(scores, table.pattern_counts, S - 1));
    if (solver.info() != Eigen::Success) {
        return Error::numerical_error;
    }

    const Eigen::VectorXd& lambda = solver.eigenvalues();
    const Eigen::Index count = lambda.size();
    // A NaN, infinite, zero or negative info_rcond counts as 0.
    const double rho =
        std::isfinite(options.info_rcond) && options.info_rcond > 0 ? options.info_rcond : 0.0;
    out.max_eigenvalue = lambda[count - 1];
    out.cutoff = rho * out.max_eigenvalue;
    out.eigenvalues.resize(count);
    out.projections.resize(count);
    out.contributions.resize(count);
    for (Eigen::Index t = 0; t < count; ++t) {
        // The solver returns eigenvalues in ascending order; reading from the end lists the
        // largest first.
        const Eigen::Index i = count - 1 - t;
        const double z = solver.eigenvectors().col(i).dot(g);
        out.eigenvalues[t] = lambda[i];
        out.projections[t] = z;
        out.contributions[t] = 0.0;
        // The strict comparison keeps a zero eigenvalue from being divided by when the cut-off is
        // 0. The information sums over items, so z * z / lambda needs no further division by their
        // number: z = 0.2 and lambda = 4 add 0.01. Dropped directions still report their
        // eigenvalue and projection.
        if (lambda[i] > out.cutoff) {
            out.contributions[t] = z * z / lambda[i];
            out.kept_count += 1;
            out.variance += out.contributions[t];
        }
    }
    return out;
}

}  // namespace zentroval::detail
