#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <variant>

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

}  // namespace zentroval::testing
