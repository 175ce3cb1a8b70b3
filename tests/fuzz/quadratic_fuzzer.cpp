/*
 * Runs the quadratic moment estimator on random ratings and checks the result.
 */
#include "fuzz_input.h"
#include "moment/quadratic_moments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentroval;
    fuzz::Input in(data, size);
    const int n = in.below(24);
    const int R = in.below(7);
    const Eigen::MatrixXd ratings = in.ratings(n, R);
    // The length, 0 to 4, is drawn independently of R, so an empty scale is tried too.
    Eigen::VectorXd scale(in.below(5));
    for (Eigen::Index k = 0; k < scale.size(); ++k) {
        scale[k] = in.rating();
    }
    fuzz::guarded([&] { fuzz::check(research::estimate_quadratic(ratings, scale), n); });
    return 0;
}
