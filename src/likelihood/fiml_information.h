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
// reference): inverse_probability * (sum_x weights[x] e(free_positions[x]) -
// has_reference * reference_weight * 1), the weights being those of the
// pattern's completions on the support (1 for categorical ratings). All zero
// for a pattern whose fitted probability is negligible.
struct PatternScore {
    bool has_reference = false;
    double inverse_probability = 0.0;
    std::vector<std::int64_t> free_positions;  // ascending
    std::vector<double> weights;               // one per free position
    double reference_weight = 0.0;
};

// One completion of a pattern: its support position and weight.
struct Completion {
    std::int64_t position = 0;
    double weight = 1.0;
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
// refined against the matrix. The factor is tried in single precision first,
// every solve with it refined in double against the matrix, and made in
// double instead when the matrix has null eigenvalues or when the single one
// fails: not positive definite, eigenvalues at or below the cut-off, small
// eigenpairs that do not converge, or a refinement that stalls short of
// double accuracy.
// The route falls back to the full decomposition when the cut-off is too
// small for solves to be as accurate, when many eigenvalues lie at or below
// it, or when the small eigenpairs do not converge. Automatic takes the
// deflated route for matrices large enough to gain from it.
enum class InformationRoute : int {
    automatic = 0,
    full = 1,
    deflated = 2,
};

// The deflated route's Cholesky factor of the decomposed matrix plus shift * I,
// its lower triangle held in one of the two precisions; both empty on the full
// route.
struct ShiftedFactor {
    Eigen::MatrixXf single_precision;
    Eigen::MatrixXd double_precision;
    Eigen::Index size() const { return single_precision.size() + double_precision.size(); }
};

struct DualInformation {
    std::vector<PatternScore> scores;
    Eigen::VectorXd eigenvalues;    // ascending; deflated: only those at or below the cut-off
    Eigen::MatrixXd eigenvectors;   // column i belongs to eigenvalue i
    ShiftedFactor shifted_factor;   // deflated only
    double shift = 0.0;             // the factor's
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

// The score of a pattern from its completions on the support (reordered here),
// its probability being the weighted sum of theirs.
PatternScore score_completions(std::vector<Completion>& completions,
                               const Eigen::VectorXd& probabilities, std::int64_t reference);

std::vector<PatternScore> compute_pattern_scores(const CategoricalEmFit& fit,
                                                 const CategoricalPatternTable& table,
                                                 std::int64_t reference);

// The observed-data information sum_p n_p s_p s_p' in the free parameters,
// n_p = pattern_counts[p], exactly symmetric.
Eigen::MatrixXd compute_parameter_information(const std::vector<PatternScore>& scores,
                                              const std::vector<std::uint32_t>& pattern_counts,
                                              std::int64_t free_count);

// The eigen-structure behind the cut pseudo-inverse of the information of
// scores over free_count free parameters, pattern p seen pattern_counts[p]
// times.
Result<DualInformation> decompose_information(
    std::vector<PatternScore> scores, const std::vector<std::uint32_t>& pattern_counts,
    std::int64_t reference, std::int64_t free_count, double info_rcond,
    InformationSpace space = InformationSpace::automatic,
    InformationRoute route = InformationRoute::automatic);

// The categorical likelihood's information. Reads info_rcond only.
Result<DualInformation> compute_dual_information(
    const CategoricalEmFit& fit, const CategoricalPatternTable& table, const EmOptions& options,
    InformationSpace space = InformationSpace::automatic,
    InformationRoute route = InformationRoute::automatic);

// Delta-method variance and influence values, subject s being of pattern
// item_pattern[s]. gradient: k by free_count + 1, row e the gradient of
// coefficient e in the support probabilities.
Result<FimlVariance> compute_information_variance(
    const DualInformation& dual, const std::vector<std::uint32_t>& pattern_counts,
    const std::vector<std::uint32_t>& item_pattern,
    const Eigen::Ref<const Eigen::MatrixXd>& gradient);

// The same for the categorical likelihood: gradient k by S.
Result<FimlVariance> compute_fiml_variance(const CategoricalPatternTable& table,
                                           const CategoricalEmFit& fit,
                                           const DualInformation& dual,
                                           const Eigen::Ref<const Eigen::MatrixXd>& gradient);

}  // namespace zentroval::detail
