#pragma once

#include <Eigen/Dense>
#include <vector>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"
#include "loss/gwise_distance.h"

// G-wise agreement of continuous ratings (subjects by raters, a rating
// missing exactly when it is not finite). Chance is the mean distance of g
// ratings from g subjects drawn independently with replacement: a
// V-statistic over all n^g subject tuples. Estimates: (rater-specific chance,
// pooled chance).

namespace zentroval {

Result<Estimation> estimate_ipw_gwise_continuous(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                                                 loss::GwiseContinuousDistance distance,
                                                 GwiseOptions options);

namespace research {

// Complete ratings only.
Result<Estimation> estimate_gwise_continuous(const Eigen::Ref<const Eigen::MatrixXd>& ratings,
                                             loss::GwiseContinuousDistance distance,
                                             GwiseOptions options);

}  // namespace research

namespace detail {

// Hands accumulation every tuple of g subject indices (0 .. n-1) whose
// positions before depth hold what tuple already holds, the last position
// varying fastest. tuple: g entries, rewritten in place.
template <class Accumulation>
void enumerate_subject_tuples(int n, int g, int depth, std::vector<int>& tuple,
                              Accumulation&& accumulation) {
    for (int k = depth; k < g; ++k) {
        tuple[static_cast<std::size_t>(k)] = 0;
    }
    while (true) {
        accumulation(static_cast<const std::vector<int>&>(tuple));
        int k = g - 1;
        while (k >= depth && tuple[static_cast<std::size_t>(k)] == n - 1) {
            tuple[static_cast<std::size_t>(k)] = 0;
            --k;
        }
        if (k < depth) {
            return;
        }
        ++tuple[static_cast<std::size_t>(k)];
    }
}

}  // namespace detail

}  // namespace zentroval
