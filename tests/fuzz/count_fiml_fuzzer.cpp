/*
 * Builds a small count matrix, weights and EM options from the bytes and checks whatever the
 * likelihood estimator returns, estimate or error.
 */
#include "fuzz_input.h"
#include "likelihood/count_fiml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentroval;
    fuzz::Input in(data, size);
    const int n = in.below(24);
    const int K = in.below(5);
    const Eigen::MatrixXi counts = in.counts(n, K);
    const Eigen::MatrixXd weights = in.weights(K);
    // Ranges from -1 to 6, so negative and zero values reach the estimator too.
    const int m = in.below(8) - 1;
    const EmOptions options = in.em_options();
    fuzz::guarded([&] { fuzz::check(estimate_fiml_counts(counts, weights, m, options), n); });
    return 0;
}
