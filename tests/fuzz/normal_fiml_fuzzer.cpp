/*
 * Runs one of two normal-likelihood estimators, picked by a flag, on random ratings and checks the
 * result. Matrix and vector sizes are mostly drawn independently, so empty and mismatched shapes
 * occur.
 */
#include "fuzz_input.h"
#include "likelihood/normal_fiml.h"
#include "likelihood/vector_normal_fiml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentroval;
    fuzz::Input in(data, size);
    const int n = in.below(20);
    const EmOptions options = in.em_options();
    fuzz::guarded([&] {
        if (in.flag()) {
            const Eigen::MatrixXd ratings = in.ratings(n, in.below(6));
            Eigen::VectorXd scale(in.below(5));
            for (Eigen::Index k = 0; k < scale.size(); ++k) {
                scale[k] = in.rating();
            }
            fuzz::check(estimate_quadratic_normal_fiml(ratings, scale, options), n);
        } else {
            // K components per rater; the column count need not be a multiple of K.
            const int K = in.below(4);
            const Eigen::MatrixXd ratings = in.ratings(n, in.below(9));
            // Equals K when the flag is set; otherwise 0 to 3, which may disagree with K.
            const int w = in.flag() ? K : in.below(4);
            Eigen::MatrixXd W(w, w);
            for (Eigen::Index i = 0; i < W.size(); ++i) {
                // A set flag writes the identity's entry: the diagonal of a w by w matrix sits at
                // multiples of w + 1, so at 0, 4 and 8 for w = 3.
                W.data()[i] = in.flag() ? static_cast<double>(i % (w + 1) == 0) : in.rating();
            }
            Eigen::VectorXd ranges(in.flag() ? 0 : in.below(4));
            for (Eigen::Index k = 0; k < ranges.size(); ++k) {
                ranges[k] = in.rating();
            }
            fuzz::check(estimate_vector_quadratic_normal_fiml(ratings, K, W, options, ranges), n);
        }
    });
    return 0;
}
