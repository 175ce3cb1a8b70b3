#include "moment/continuous_moments.h"

#include <cmath>

#include "core/pairwise_observation.h"
#include "moment/chance_sums.h"
#include "moment/delta_method.h"
#include "moment/inverse_weights.h"

namespace zentroval {

namespace {

double unit_factor(double, double) { return 1.0; }
double linear_factor(double lower, double upper) { return 1.0 / std::abs(upper - lower); }
double quadratic_factor(double lower, double upper) {
    const double range = upper - lower;
    return 1.0 / (range * range);
}

// Kernels whose chance sums need no enumeration of subject pairs: each is a
// constant factor of the scale ends times a symmetric pair form.
struct SortableKernel {
    double (*kernel)(double, double, double, double);
    detail::PairForm form;
    double (*factor)(double lower, double upper);
};

const SortableKernel kSortableKernels[] = {
    {loss::continuous_kernels::identity, detail::PairForm::mismatch, unit_factor},
    {loss::continuous_kernels::linear, detail::PairForm::absolute, linear_factor},
    {loss::continuous_kernels::quadratic, detail::PairForm::squared, quadratic_factor},
};

void add_chance_sums(const ContinuousRatings& ratings, const loss::ContinuousLoss& loss,
                     const Eigen::VectorXd& rater_weights, detail::ChanceMoments& chance) {
    detail::add_weight_sums(ratings, rater_weights, 1.0, chance);
    if (detail::add_sorted_loss_sums(ratings, loss, rater_weights, chance)) {
        return;
    }
    detail::add_loss_sums_enumerated(
        ratings, rater_weights, 1.0,
        [&loss](double x, double y) { return loss.kernel(x, y, loss.lower, loss.upper); }, chance);
}

Check require_identified(const Eigen::MatrixXi& observed) {
    if (!(observed.array() != 0).any()) {
        return Error::invalid_argument;
    }
    return detail::require_pairwise_observation(
        observed.rows(), static_cast<int>(observed.cols()),
        [&observed](std::ptrdiff_t i, int r) { return observed(i, r) != 0; });
}

Result<Estimation> estimate_continuous_weighted(const ContinuousRatings& ratings,
                                                loss::ContinuousLoss loss,
                                                detail::Reweighting mode) {
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    if (n < 1 || R < 2) {
        return Error::invalid_argument;
    }
    const Eigen::MatrixXi observed =
        ratings.unaryExpr([](double x) { return detail::is_present(x) ? 1 : 0; });
    if (const Check failed = require_identified(observed)) {
        return *failed;
    }
    Result<detail::InverseWeights> computed = detail::compute_inverse_weights(observed, n, R, mode);
    if (holds_error(computed)) {
        return std::get<Error>(computed);
    }
    const detail::InverseWeights weights = std::move(std::get<detail::InverseWeights>(computed));

    Eigen::VectorXd num = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd den = Eigen::VectorXd::Zero(n);
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) {
            if (observed(i, r) == 0) continue;
            for (int s = r + 1; s < R; ++s) {
                if (observed(i, s) == 0) continue;
                const double v = weights.pair(r, s);
                num[i] += v * loss.kernel(ratings(i, r), ratings(i, s), loss.lower, loss.upper);
                den[i] += v;
            }
        }
    }

    detail::ChanceMoments chance(n);
    add_chance_sums(ratings, loss, weights.rater, chance);

    detail::Moments m;
    m << num.sum() / n, den.sum() / n, detail::chance_means(chance, n);
    return detail::delta_method(detail::chance_corrected(detail::disagreements(m)),
                                detail::disagreement_gradient(m), m,
                                detail::moment_influence(num, den, chance));
}

}  // namespace

namespace detail {

bool add_sorted_loss_sums(const ContinuousRatings& ratings, const loss::ContinuousLoss& loss,
                          const Eigen::VectorXd& rater_weights, ChanceMoments& chance) {
    for (const SortableKernel& sortable : kSortableKernels) {
        if (sortable.kernel == loss.kernel) {
            const double factor = sortable.factor(loss.lower, loss.upper);
            // A scale the factories never hand out keeps the kernel's own arithmetic.
            if (std::isfinite(factor) && factor > 0.0) {
                add_loss_sums(ratings, rater_weights, 1.0, sortable.form, factor, chance);
                return true;
            }
        }
    }
    return false;
}

}  // namespace detail

Result<Estimation> estimate_available_continuous(const ContinuousRatings& ratings,
                                                 loss::ContinuousLoss loss) {
    return estimate_continuous_weighted(ratings, loss, detail::Reweighting::none);
}

namespace research {

Result<Estimation> estimate_ipw_continuous(const ContinuousRatings& ratings,
                                           loss::ContinuousLoss loss) {
    return estimate_continuous_weighted(ratings, loss, detail::Reweighting::ipw);
}

Result<Estimation> estimate_gwet_continuous(const ContinuousRatings& ratings,
                                            loss::ContinuousLoss loss) {
    return estimate_continuous_weighted(ratings, loss, detail::Reweighting::gwet);
}

}  // namespace research
}  // namespace zentroval
