/*
 * Feeds one count matrix and one weight matrix to one of three count estimators and checks the
 * result.
 */
#include "fuzz_input.h"
#include "moment/count_moments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentroval;
    fuzz::Input in(data, size);
    const int n = in.below(24);
    const int K = in.below(6);
    const Eigen::MatrixXi counts = in.counts(n, K);
    const Eigen::MatrixXd weights = in.weights(K);
    // The selector is read after the matrices, so once the bytes have run out it is 0 and picks
    // the first case.
    fuzz::guarded([&] {
        switch (in.below(3)) {
            case 0: fuzz::check(estimate_available_counts(counts, weights), n); break;
            case 1: fuzz::check(research::estimate_counts(counts, weights, CountWeighting::per_subject), n); break;
            default: fuzz::check(research::estimate_counts(counts, weights, CountWeighting::pooled), n); break;
        }
    });
    return 0;
}
