#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "core/options.h"
#include "core/result.h"

namespace zentroval::detail {

// Identification of the rater-specific coefficient: every eigen-direction of
// the observed information in the free parameters (largest first), the
// gradient's projection on it and its share of the delta-method variance.
struct FimlLouisDiagnostic {
    Eigen::VectorXd eigenvalues;
    Eigen::VectorXd projections;
    Eigen::VectorXd contributions;
    double variance = 0.0;
    double max_eigenvalue = 0.0;
    double cutoff = 0.0;
    double estimate = 0.0;
    std::int32_t kept_count = 0;
    std::int32_t category_count = 0;
    std::int32_t rater_count = 0;
    std::uint64_t item_count = 0;
    std::uint64_t support_size = 0;
};

// Fits like estimate_fiml but without its observation check, and forms the
// information in parameter space.
Result<FimlLouisDiagnostic> diagnose_fiml_louis(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                                const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                EmOptions options);

}  // namespace zentroval::detail
