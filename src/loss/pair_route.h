#pragma once

namespace zentroval::loss {

// How the sums of a loss over all pairs of subjects may be formed. A loss
// that is a constant of the scale ends times one symmetric pair form has its
// sums read from sorted ratings or variance sums; any other is enumerated
// pair by pair, and so is a record built by hand that does not say otherwise.
enum class PairRoute : int {
    enumerated = 0,
    mismatch = 1,  // 0 when |x - y| < 1e-9, else 1
    absolute = 2,  // |x - y|
    squared = 3,   // (x - y)^2
    tied = 4,      // 0 for every pair: a scale without width
};

}  // namespace zentroval::loss
