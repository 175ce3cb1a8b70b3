#pragma once

// Small numbers under which a divisor counts as zero, one per thing guarded.
// Each caller states whether its comparison is strict.

namespace zentroval::detail {

// Ranges, weight sums and chance disagreements of the moment, g-wise and loss
// code, the count-table likelihood coefficients and the continuous
// normal-theory coefficients.
inline constexpr double kChanceZero = 1e-9;

// Chance disagreements and weight sums of the delete-one replicates.
inline constexpr double kDeleteOneZero = 1e-12;

// Likelihood code: absolute chance disagreements of the categorical
// coefficients, pattern probabilities, eigenvalue floors and rank tests.
inline constexpr double kLikelihoodZero = 1e-12;

}  // namespace zentroval::detail
