#pragma once

#include "core/result.h"

namespace zentroval::loss {

// Dispersion of g category codes, each in 0 to category_count - 1.
struct GwiseCategoricalDistance {
    int category_count = 0;
    double (*kernel)(const int* codes, int g, int K) = nullptr;
};

// How the chance terms of a continuous g-wise distance may be formed: from
// the raters' means and variances (the population variance of the values),
// from the sorted ratings' tie windows (0 only when every value ties with the
// first), or by enumerating subject tuples, as for a record built by hand.
enum class TupleRoute : int {
    enumerated = 0,
    variance = 1,
    ties = 2,
};

// Dispersion of g continuous values. A distance that grows with the ratings'
// unit is `standardized`: the estimators evaluate it on the ratings centred
// and divided by their range; any other, such as one with a tie width of the
// ratings' own, and a record built by hand that does not say otherwise, sees
// the ratings as given.
struct GwiseContinuousDistance {
    double (*kernel)(const double* values, int g) = nullptr;
    TupleRoute route = TupleRoute::enumerated;
    bool standardized = false;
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
