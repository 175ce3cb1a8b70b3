/*
 * Builds one of four vector losses from random weights, then runs one of two estimators with it on
 * random ratings. A refused loss ends the run once its error code is checked.
 */
#include "fuzz_input.h"
#include "loss/vector_loss.h"
#include "moment/vector_moments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentroval;
    fuzz::Input in(data, size);
    const int n = in.below(16);
    // Runs from -1 to 3 and need not divide the column count: 7 columns can meet 3 components.
    const int components = in.below(5) - 1;
    const int columns = in.below(10);
    const Eigen::MatrixXd ratings = in.ratings(n, columns);
    Eigen::VectorXd weights(in.below(5));
    for (Eigen::Index k = 0; k < weights.size(); ++k) {
        // Half the flag values give a plain 1, so that ordinary weights turn up among NaN,
        // infinite and negative ones.
        weights[k] = in.flag() ? 1.0 : in.rating();
    }
    Result<loss::ComponentSeparableLoss> built = Error::invalid_argument;
    switch (in.below(4)) {
        case 0: built = loss::hamming_vector_loss(weights); break;
        case 1: built = loss::absolute_vector_loss(weights); break;
        case 2: built = loss::squared_vector_loss(weights); break;
        default: built = loss::rms_vector_loss(weights); break;
    }
    if (const Error* code = std::get_if<Error>(&built)) {
        fuzz::check_code(*code);
        return 0;
    }
    const loss::ComponentSeparableLoss chosen = std::get<loss::ComponentSeparableLoss>(built);
    fuzz::guarded([&] {
        if (in.flag()) {
            fuzz::check(estimate_pairwise_vector(ratings, components, chosen), n);
        } else {
            fuzz::check(estimate_ipw_vector(ratings, components, chosen), n);
        }
    });
    return 0;
}
