#pragma once

#include <cstdint>

namespace zentroval {

// The EM record stores these as plain 32-bit ints; values outside the lists
// are legal and each estimator says how it reads them.
struct CovarianceModel {
    enum : std::int32_t { saturated = 0, variance_components = 1 };
};

struct MeanModel {
    enum : std::int32_t { free = 0, common = 1 };
};

struct EmOptions {
    int max_iter = 100000;
    double tol = 1e-8;
    double prune_tol = 1e-9;
    double start_alpha = 0.1;
    double info_rcond = 5e-5;
    double flatten = 0.0;
    std::int32_t covariance = CovarianceModel::saturated;
    std::int32_t mean = MeanModel::free;
    int components = 1;
};

struct GwiseOptions {
    std::int32_t g = 0;
    std::int64_t max_tuples = 0;
};

enum class CountWeighting : std::int32_t {
    pooled = 0,
    per_subject = 1,
};

}  // namespace zentroval
