/*
 * Drives the g-wise estimators from one byte stream: a flag picks categorical codes or continuous
 * ratings, and further bytes pick the distance and the estimator. Both branches share the options
 * read at the start, and both return early when the distance is refused.
 */
#include "fuzz_input.h"
#include "likelihood/gwise_fiml.h"
#include "loss/gwise_distance.h"
#include "moment/gwise_continuous.h"
#include "moment/gwise_moments.h"

// Tuples grow as n^g; the cap keeps each input in milliseconds while still
// reaching the "too many tuples" refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentroval;
    fuzz::Input in(data, size);
    const int n = in.below(16);
    const int R = in.below(6);
    GwiseOptions options;
    // Runs from -1 to 4, so it can be negative, zero or larger than R, which is 0 to 5.
    options.g = in.below(6) - 1;
    // By the growth n^g, n = 15 gives 225 tuples at g = 2, between two of the caps, and 50625 at g
    // = 4, above them all.
    const std::int64_t caps[] = {-1, 0, 1, 50, 400, 2000};
    options.max_tuples = caps[in.below(static_cast<int>(std::size(caps)))];
    fuzz::guarded([&] {
        if (in.flag()) {
            // May be 0; below(0) then returns 0 without reading a byte, so the codes can still
            // hold zeros.
            const int K = in.below(6);
            const Eigen::MatrixXi codes = in.codes(n, R, K);
            const auto built = in.flag() ? loss::frechet_nominal_distance(K) : loss::hubert_categorical_distance(K);
            // std::get would throw on an error, and guarded swallows only std::bad_alloc.
            if (holds_error(built)) return;
            const auto distance = std::get<loss::GwiseCategoricalDistance>(built);
            switch (in.below(3)) {
                case 0: fuzz::check(research::estimate_gwise(codes, distance, options), n); break;
                case 1: fuzz::check(estimate_ipw_gwise(codes, distance, options), n); break;
                default: {
                    const EmOptions em = in.em_options();
                    fuzz::check(estimate_fiml_gwise(codes, distance, em, options), n);
                    break;
                }
            }
        } else {
            const Eigen::MatrixXd ratings = in.ratings(n, R);
            // A placeholder error that each case of the switch overwrites.
            Result<loss::GwiseContinuousDistance> built = Error::invalid_argument;
            switch (in.below(3)) {
                case 0: built = loss::frechet_absolute_distance(); break;
                case 1: built = loss::frechet_quadratic_distance(); break;
                default: built = loss::hubert_continuous_distance(); break;
            }
            if (holds_error(built)) return;
            const auto distance = std::get<loss::GwiseContinuousDistance>(built);
            if (in.flag()) {
                fuzz::check(research::estimate_gwise_continuous(ratings, distance, options), n);
            } else {
                fuzz::check(estimate_ipw_gwise_continuous(ratings, distance, options), n);
            }
        }
    });
    return 0;
}
