#include "fuzz_input.h"
#include "moment/categorical_moments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentroval;
    fuzz::Input in(data, size);
    const int n = in.below(24);
    const int R = in.below(7);
    const int K = 1 + in.below(5);
    const Eigen::MatrixXi ratings = in.codes(n, R, K);
    const Eigen::MatrixXd weights = in.weights(K);
    fuzz::guarded([&] {
        switch (in.below(3)) {
            case 0: fuzz::check(research::estimate_available(ratings, weights), n); break;
            case 1: fuzz::check(estimate_ipw(ratings, weights), n); break;
            default: fuzz::check(research::estimate_gwet(ratings, weights), n); break;
        }
    });
    return 0;
}
