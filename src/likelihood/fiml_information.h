#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/options.h"
#include "core/result.h"
#include "likelihood/categorical_em.h"
#include "likelihood/categorical_patterns.h"

namespace zentroval::detail {

// Score of log pi(p) in the free parameters (every support cell except the
// reference): (1_F - has_reference * 1) * inverse_probability. All zero for a
// pattern whose fitted probability is negligible.
struct PatternScore {
    bool has_reference = false;
    double inverse_probability = 0.0;
    std::vector<std::int64_t> free_positions;
};

// Which matrix the eigenpairs of a DualInformation belong to. The pattern
// Gram matrix A A' and the information A'A share their non-zero eigenvalues;
// automatic decomposes the smaller of the two when the relative cut-off is
// clearly above rounding (at least 1e-10), else the pattern Gram matrix.
enum class InformationSpace : int {
    automatic = 0,
    patterns = 1,
    parameters = 2,
};

struct DualInformation {
    std::vector<PatternScore> scores;
    Eigen::VectorXd eigenvalues;   // ascending
    Eigen::MatrixXd eigenvectors;  // column i belongs to eigenvalue i
    std::int64_t reference = 0;
    std::int64_t free_count = 0;
    double cutoff = 0.0;
    InformationSpace space = InformationSpace::patterns;
};

struct FimlVariance {
    Eigen::MatrixXd vcov;
    Eigen::MatrixXd psi;
    Eigen::VectorXd null_frac;
    Eigen::VectorXd se_cutoff_ratio;
};

// First support position with the largest probability.
std::int64_t find_reference_cell(const Eigen::VectorXd& probabilities);

std::vector<PatternScore> compute_pattern_scores(const CategoricalEmFit& fit,
                                                 const CategoricalPatternTable& table,
                                                 std::int64_t reference);

// The observed-data information sum_p n_p s_p s_p' in the free parameters,
// symmetrised.
Eigen::MatrixXd compute_parameter_information(const std::vector<PatternScore>& scores,
                                              const CategoricalPatternTable& table,
                                              std::int64_t free_count);

// Reads info_rcond only.
Result<DualInformation> compute_dual_information(
    const CategoricalEmFit& fit, const CategoricalPatternTable& table, const EmOptions& options,
    InformationSpace space = InformationSpace::automatic);

// gradient: k by S, row e the gradient of coefficient e in the support
// probabilities.
Result<FimlVariance> compute_fiml_variance(const CategoricalPatternTable& table,
                                           const CategoricalEmFit& fit,
                                           const DualInformation& dual,
                                           const Eigen::Ref<const Eigen::MatrixXd>& gradient);

}  // namespace zentroval::detail
