/*
 * Runs a delete-one estimator on codes, counts or continuous ratings, whichever a byte selects,
 * and checks the shapes of the result. The data are drawn inside the guarded call, so running out
 * of memory while building them is tolerated as well.
 */
#include "fuzz_input.h"
#include "loss/continuous_loss.h"
#include "moment/delete_one.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentroval;
    fuzz::Input in(data, size);
    const int n = in.below(24);
    const int R = in.below(7);
    // From 1 to 5, never 0, unlike n and R.
    const int K = 1 + in.below(5);
    fuzz::guarded([&] {
        switch (in.below(3)) {
            case 0: {
                const Eigen::MatrixXi codes = in.codes(n, R, K);
                fuzz::check(delete_one_kappa_complete(codes, in.weights(K)), n);
                break;
            }
            case 1: {
                const Eigen::MatrixXi counts = in.counts(n, K);
                // Read in its own statement because the weights draw on the same bytes and the
                // order of evaluating call arguments is unspecified.
                const auto weighting = in.flag() ? CountWeighting::pooled : CountWeighting::per_subject;
                fuzz::check(delete_one_kappa_counts_complete(counts, in.weights(K), weighting), n);
                break;
            }
            default: {
                const Eigen::MatrixXd ratings = in.ratings(n, R);
                const auto built = in.flag() ? loss::linear_loss(in.rating(), in.rating()) : loss::identity_loss();
                // A refused loss ends the case: no estimator runs, but the code must still lie in
                // 0 to 7.
                if (const Error* code = std::get_if<Error>(&built)) {
                    fuzz::check_code(*code);
                } else {
                    fuzz::check(delete_one_kappa_complete(ratings, std::get<loss::ContinuousLoss>(built)), n);
                }
                break;
            }
        }
    });
    return 0;
}
