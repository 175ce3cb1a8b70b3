#pragma once

// Small numbers under which a divisor counts as zero, one per thing guarded.
// Each caller states whether its comparison is strict.

namespace zentroval::detail {

// Ranges, weight sums and chance disagreements of the moment, g-wise and loss
// code, the count-table likelihood coefficients and the continuous
// normal-theory coefficients.
inline constexpr double kChanceZero = 1e-9;

// A scale whose ends lie within this many roundings of their magnitude has
// no width the ratings can resolve: it is read as no spread at all.
inline constexpr double kScaleRoundings = 4.0;

// Two continuous ratings closer than this are the same rating: the mismatch
// losses and the ties of the g-wise distances.
inline constexpr double kRatingTie = 1e-9;

// Chance disagreements and weight sums of the delete-one replicates.
inline constexpr double kDeleteOneZero = 1e-12;

// How far outside [0, 1] a loss may stray by rounding and still be read as a
// loss within [0, 1].
inline constexpr double kUnitRangeSlack = 1e-10;

// Likelihood code: absolute chance disagreements of the categorical
// coefficients, pattern probabilities, eigenvalue floors and rank tests.
inline constexpr double kLikelihoodZero = 1e-12;

// Total cell mass of an EM start or of the cells an EM fit keeps: below it
// there is no distribution to normalise.
inline constexpr double kCellMassZero = 1e-9;

// Relative cut-off of the information matrix below which the pattern Gram
// matrix's zero eigenvalues, rounding noise near 1e-16 of the largest, would
// pass the 0.01 * cut-off filter and count; the smaller information matrix
// lacks them, so the two routes agree only above it.
inline constexpr double kInformationRouteRcond = 1e-10;

}  // namespace zentroval::detail
