/*
 * Supplies g-wise distances for tests and checks an estimator's own influence values and
 * covariance against a delete-one jackknife. expect_influence_matches_jackknife fits the full data
 * once, lets delete_one_reading refit the same callable on the reduced matrices from without_row,
 * and compares both results column by column. The callable must therefore accept a matrix with one
 * subject fewer and give a result that value_of can turn into an Estimation.
 */
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <string>

#include "core/estimation.h"
#include "loss/gwise_distance.h"
#include "test_helpers.h"

namespace zentroval::testing {

inline loss::GwiseCategoricalDistance hubert(int K) {
    return value_of(loss::hubert_categorical_distance(K));
}

inline loss::GwiseCategoricalDistance nominal(int K) {
    return value_of(loss::frechet_nominal_distance(K));
}

// The matrix without row i.
template <class Matrix>
Matrix without_row(const Matrix& m, Eigen::Index i) {
    // Needs 0 <= i < rows. With 5 rows and i = 1, one row is copied from the top and 5 - 1 - 1 = 3
    // from the bottom.
    Matrix out(m.rows() - 1, m.cols());
    out.topRows(i) = m.topRows(i);
    out.bottomRows(m.rows() - 1 - i) = m.bottomRows(m.rows() - 1 - i);
    return out;
}

struct JackknifeReading {
    Eigen::MatrixXd pseudo;  // (n - 1)(theta - theta_(-i)), one row per subject
    Eigen::MatrixXd vcov;    // ((n - 1) / n) sum of centred replicate products
};

// Refits without each subject in turn.
template <class Matrix, class Fit>
JackknifeReading delete_one_reading(const Matrix& ratings, Fit&& fit) {
    const Eigen::Index n = ratings.rows();
    const Estimation full = value_of(fit(ratings));
    const Eigen::Index p = full.estimates.size();
    Eigen::MatrixXd replicates(n, p);
    for (Eigen::Index i = 0; i < n; ++i) {
        replicates.row(i) = value_of(fit(without_row(ratings, i))).estimates.transpose();
    }
    JackknifeReading reading;
    // The rowwise difference gives theta_(-i) - theta, so the sign is flipped to get theta -
    // theta_(-i).
    reading.pseudo = (-(replicates.rowwise() - full.estimates.transpose())) * double(n - 1);
    // Centred on the mean of the replicates, not on the full estimate, so a bias shared by the
    // refits does not enter vcov.
    const Eigen::MatrixXd centred = replicates.rowwise() - replicates.colwise().mean();
    reading.vcov = centred.transpose() * centred * (double(n - 1) / double(n));
    return reading;
}

inline double correlation(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    const Eigen::VectorXd x = a.array() - a.mean();
    const Eigen::VectorXd y = b.array() - b.mean();
    // A constant vector gives 0 / 0 = NaN, which fails any greater-than expectation.
    return x.dot(y) / std::sqrt(x.squaredNorm() * y.squaredNorm());
}

// psi follows the refits subject by subject, and its covariance matches the
// jackknife's diagonal within relative_tolerance.
template <class Matrix, class Fit>
void expect_influence_matches_jackknife(const Matrix& ratings, Fit&& fit,
                                        double relative_tolerance, const std::string& label) {
    const Estimation e = value_of(fit(ratings));
    const JackknifeReading jack = delete_one_reading(ratings, fit);
    for (Eigen::Index k = 0; k < e.estimates.size(); ++k) {
        EXPECT_GT(correlation(e.psi.col(k), jack.pseudo.col(k)), 0.99) << label << " column " << k;
        EXPECT_NEAR(e.vcov(k, k), jack.vcov(k, k), relative_tolerance * jack.vcov(k, k))
            << label << " column " << k;
    }
}

}  // namespace zentroval::testing
