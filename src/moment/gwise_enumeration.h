#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/options.h"
#include "core/rater_subsets.h"
#include "core/result.h"
#include "loss/gwise_distance.h"

// Machinery shared by every g-wise estimator, moment and likelihood alike:
// the option rules, the rater enumerations and the expected g-wise
// categorical distance over category tuples. Every enumeration runs as an
// odometer, so the depth of the call stack never depends on g, and none is
// kept as a list.

namespace zentroval::detail {

// g <= 0 asks for all R raters.
int effective_g(const GwiseOptions& options, int R);

// n >= 1, R >= 2 and 2 <= g <= R for the effective g; else invalid_argument.
Check require_gwise_shape(std::int64_t n, std::int64_t R, const GwiseOptions& options);

// max_tuples >= 1 and N^g <= max_tuples, else not_supported; the power is
// never formed past the limit.
Check require_power_within(std::int64_t N, int g, std::int64_t max_tuples);

// More (R choose g) rater g-subsets than a positive max_tuples: not_supported.
// A limit below 1 passes here and is refused by the tuple budget, wherever
// the estimator applies it.
Check require_combinations_within(std::int64_t R, int g, std::int64_t max_tuples);

// C(R, g), for a g whose subsets were bounded by require_combinations_within.
std::int64_t rater_combination_count(std::int64_t R, int g);

// What a tuple sum reads and writes. The pooled forms read pooled (K
// probabilities), the by-rater forms by_rater (R by K) at the rows named by
// raters (g entries). The given-one forms keep position fixed at the
// category the caller wrote into tuple.
struct TupleSumContext {
    int g = 0;
    const loss::GwiseCategoricalDistance* distance = nullptr;
    const double* pooled = nullptr;
    const Eigen::MatrixXd* by_rater = nullptr;
    const int* raters = nullptr;
    int* tuple = nullptr;
    int fixed = 0;
    double* accumulator = nullptr;
};

// Each adds to *context.accumulator the sum over the category tuples of the
// free positions depth .. free_count - 1 (buffer holds the categories of the
// positions before depth) of the product of the free positions'
// probabilities times the kernel. Started with depth 0 and free_count g
// (full forms) or g - 1 (given-one forms).
void accumulate_tuples_pooled(int K, int free_count, int depth, int* buffer,
                              const TupleSumContext& context);
void accumulate_tuples_pooled_given_one(int K, int free_count, int depth, int* buffer,
                                        const TupleSumContext& context);
void accumulate_tuples_by_rater(int K, int free_count, int depth, int* buffer,
                                const TupleSumContext& context);
void accumulate_tuples_by_rater_given_one(int K, int free_count, int depth, int* buffer,
                                          const TupleSumContext& context);

// Expected distance of g independent draws from p, or from the rows of P
// named by raters.
double expected_pooled_distance(const loss::GwiseCategoricalDistance& distance,
                                const Eigen::VectorXd& p, int g);
double expected_by_rater_distance(const loss::GwiseCategoricalDistance& distance,
                                  const Eigen::MatrixXd& P, const RaterList& raters);

// g by K tables of the given-one sums: entry (j, k) is the derivative of the
// expected distance in the probability of category k at position j.
Eigen::MatrixXd tabulate_pooled_given_one(const loss::GwiseCategoricalDistance& distance,
                                          const Eigen::VectorXd& p, int g);
Eigen::MatrixXd tabulate_by_rater_given_one(const loss::GwiseCategoricalDistance& distance,
                                            const Eigen::MatrixXd& P, const RaterList& raters);

}  // namespace zentroval::detail
