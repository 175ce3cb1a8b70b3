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

// How the eigen-structure behind the cut pseudo-inverse is found. The full
// decomposition keeps every eigenpair. The deflated route keeps only the
// eigenpairs at or below the cut-off and a Cholesky factor of the matrix plus
// a small multiple of the identity; the kept part then follows from solves
// refined against the matrix. It falls back to the full decomposition when the
// cut-off is too small for solves to be as accurate, when many eigenvalues lie
// at or below it, or when the small eigenpairs do not converge. Automatic
// takes the deflated route for matrices large enough to gain from it.
enum class InformationRoute : int {
    automatic = 0,
    full = 1,
    deflated = 2,
};

struct DualInformation {
    std::vector<PatternScore> scores;
    Eigen::VectorXd eigenvalues;    // ascending; deflated: only those at or below the cut-off
    Eigen::MatrixXd eigenvectors;   // column i belongs to eigenvalue i
    Eigen::MatrixXd shifted_factor; // deflated only, else empty: lower Cholesky factor
    double shift = 0.0;             // of the decomposed matrix plus shift * I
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
// exactly symmetric.
Eigen::MatrixXd compute_parameter_information(const std::vector<PatternScore>& scores,
                                              const CategoricalPatternTable& table,
                                              std::int64_t free_count);

// Reads info_rcond only.
Result<DualInformation> compute_dual_information(
    const CategoricalEmFit& fit, const CategoricalPatternTable& table, const EmOptions& options,
    InformationSpace space = InformationSpace::automatic,
    InformationRoute route = InformationRoute::automatic);

// gradient: k by S, row e the gradient of coefficient e in the support
// probabilities.
Result<FimlVariance> compute_fiml_variance(const CategoricalPatternTable& table,
                                           const CategoricalEmFit& fit,
                                           const DualInformation& dual,
                                           const Eigen::Ref<const Eigen::MatrixXd>& gradient);

}  // namespace zentroval::detail
