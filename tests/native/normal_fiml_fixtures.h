/*
 * Compares an estimator's per-subject influence values and variances with leave-one-out refits,
 * for whatever model the caller wraps in a callable. The estimator runs once on all subjects and
 * once per deleted subject, so the tight convergence tolerance matters: each refit moves the
 * estimates only slightly, and loose stopping would blur that difference.
 */
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"
#include "normal_fixtures.h"
#include "test_helpers.h"

namespace zentroval::testing {

// Tolerance tight enough for differences between refits to be read.
inline EmOptions tight_options(std::int32_t covariance = CovarianceModel::saturated,
                               std::int32_t mean = MeanModel::free) {
    EmOptions options;
    options.tol = 1e-11;
    options.covariance = covariance;
    options.mean = mean;
    return options;
}

// Requires 0 <= i < rows. With 5 rows and i = 1, one row is copied from the top and three from the
// bottom; at either end one block is empty.
inline Eigen::MatrixXd without_row(const Eigen::MatrixXd& x, Eigen::Index i) {
    Eigen::MatrixXd out(x.rows() - 1, x.cols());
    out.topRows(i) = x.topRows(i);
    out.bottomRows(x.rows() - 1 - i) = x.bottomRows(x.rows() - 1 - i);
    return out;
}

// Constant input gives 0 / 0, a NaN, which fails the EXPECT_GT below.
inline double correlation(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    const Eigen::ArrayXd x = a.array() - a.mean();
    const Eigen::ArrayXd y = b.array() - b.mean();
    return (x * y).sum() / std::sqrt((x * x).sum() * (y * y).sum());
}

// Influence values against a refit without each subject: (n - 1)(theta -
// theta_(-i)) tracks psi_i, and the jackknife variance tracks diag(vcov).
inline void expect_influence_matches_jackknife(
    const Eigen::MatrixXd& x,
    const std::function<Result<NormalFimlEstimation>(const Eigen::MatrixXd&)>& estimate,
    const std::string& label) {
    const auto fitted = estimate(x);
    ASSERT_TRUE(std::holds_alternative<NormalFimlEstimation>(fitted)) << label;
    const auto& full = std::get<NormalFimlEstimation>(fitted);
    const Eigen::Index n = x.rows();
    // psi has a row per subject kept, so x must hold no subject without ratings, or the rows would
    // not pair with the deletions.
    ASSERT_EQ(full.psi.rows(), n) << label;
    Eigen::MatrixXd deleted(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto refit = estimate(without_row(x, i));
        ASSERT_TRUE(std::holds_alternative<NormalFimlEstimation>(refit)) << label << " without " << i;
        deleted.row(i) = std::get<NormalFimlEstimation>(refit).estimates.transpose();
    }
    const Eigen::MatrixXd pseudo =
        static_cast<double>(n - 1) * ((-deleted).rowwise() + full.estimates.transpose());
    for (int k = 0; k < 3; ++k) {
        EXPECT_GT(correlation(pseudo.col(k), full.psi.col(k)), 0.99) << label << " coefficient " << k;
        const Eigen::ArrayXd spread = deleted.col(k).array() - deleted.col(k).mean();
        const double jackknife = (n - 1.0) / n * spread.square().sum();
        EXPECT_NEAR(jackknife / full.vcov(k, k), 1.0, 0.15) << label << " coefficient " << k;
    }
}

}  // namespace zentroval::testing
