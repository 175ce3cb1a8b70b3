#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <variant>

#include "core/estimation.h"
#include "core/result.h"

namespace zentroval::testing {

// Takes the value out of a result, failing the test on an error code.
template <class T>
T value_of(Result<T> result) {
    if (auto* error = std::get_if<Error>(&result)) {
        ADD_FAILURE() << "unexpected error code " << static_cast<int>(*error);
        return T{};
    }
    return std::move(std::get<T>(result));
}

template <class T>
Error error_of(const Result<T>& result) {
    EXPECT_TRUE(std::holds_alternative<Error>(result)) << "expected an error code";
    return std::holds_alternative<Error>(result) ? std::get<Error>(result) : Error{-1};
}

inline Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double x : values) v[i++] = x;
    return v;
}

// A matrix written row by row.
template <class Matrix = Eigen::MatrixXd>
Matrix rows(std::initializer_list<std::initializer_list<typename Matrix::Scalar>> values) {
    Matrix m(static_cast<Eigen::Index>(values.size()),
             static_cast<Eigen::Index>(values.begin()->size()));
    Eigen::Index i = 0;
    for (const auto& row : values) {
        Eigen::Index j = 0;
        for (auto x : row) m(i, j++) = x;
        ++i;
    }
    return m;
}

// An int matrix (ratings or counts) written row by row.
inline Eigen::MatrixXi int_rows(std::initializer_list<std::initializer_list<double>> values) {
    return rows(values).cast<int>();
}

// Largest absolute difference relative to the larger of the two magnitudes.
inline double relative_gap(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    const double scale = std::max(a.cwiseAbs().maxCoeff(), b.cwiseAbs().maxCoeff());
    return scale == 0.0 ? 0.0 : (a - b).cwiseAbs().maxCoeff() / scale;
}

// Two estimations agree in estimates, covariance and influence values.
inline void expect_same_estimation(const Estimation& a, const Estimation& b, double tolerance,
                                   const std::string& label) {
    EXPECT_LT(relative_gap(a.estimates, b.estimates), tolerance) << label;
    EXPECT_LT(relative_gap(a.vcov, b.vcov), tolerance) << label;
    EXPECT_LT(relative_gap(a.psi, b.psi), tolerance) << label;
}

// The covariance is psi' psi / n^2, with one row of psi per subject.
inline void expect_vcov_from_psi(const Estimation& e) {
    const double n = static_cast<double>(e.psi.rows());
    EXPECT_TRUE(e.vcov.isApprox(e.psi.transpose() * e.psi / (n * n), 1e-12));
}

}  // namespace zentroval::testing
