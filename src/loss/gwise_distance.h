#pragma once

#include "core/result.h"

namespace zentroval::loss {

// Dispersion of g category codes, each in 0 to category_count - 1.
struct GwiseCategoricalDistance {
    int category_count = 0;
    double (*kernel)(const int* codes, int g, int K) = nullptr;
};

// Dispersion of g continuous values.
struct GwiseContinuousDistance {
    double (*kernel)(const double* values, int g) = nullptr;
};

namespace gwise_kernels {

double hubert_categorical(const int* codes, int g, int K);
double frechet_nominal(const int* codes, int g, int K);
double hubert_continuous(const double* values, int g);
double frechet_quadratic(const double* values, int g);
double frechet_absolute(const double* values, int g);

}  // namespace gwise_kernels

Result<GwiseCategoricalDistance> frechet_nominal_distance(int K);
Result<GwiseCategoricalDistance> hubert_categorical_distance(int K);
Result<GwiseContinuousDistance> frechet_absolute_distance();
Result<GwiseContinuousDistance> frechet_quadratic_distance();
Result<GwiseContinuousDistance> hubert_continuous_distance();

}  // namespace zentroval::loss
