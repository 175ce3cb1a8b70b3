#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/options.h"
#include "core/result.h"
#include "likelihood/categorical_patterns.h"

namespace zentroval::detail {

// Saturated multinomial over the cells, restricted to the cells that survive
// pruning (support, ascending) and renormalised over them.
struct CategoricalEmFit {
    Eigen::VectorXd probabilities;
    std::vector<std::uint64_t> support;
    std::int32_t category_count = 0;
    std::int32_t rater_count = 0;
    std::int32_t iterations = 0;
    bool converged = false;
    std::uint64_t item_count = 0;
};

// EM with optional smoothing (flatten) and pruning. Reads max_iter, tol,
// prune_tol, start_alpha and flatten.
Result<CategoricalEmFit> fit_categorical_em(const CategoricalPatternTable& table, int K,
                                            EmOptions options);

}  // namespace zentroval::detail
