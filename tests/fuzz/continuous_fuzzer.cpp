/*
 * Draws continuous ratings and two bounds from the fuzz input, builds one of five losses and
 * passes it to one of three estimators. A loss that cannot be built ends the run early, once its
 * error code has been checked.
 */
#include "fuzz_input.h"
#include "loss/continuous_loss.h"
#include "moment/continuous_moments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentroval;
    fuzz::Input in(data, size);
    const int n = in.below(24);
    const int R = in.below(7);
    const Eigen::MatrixXd ratings = in.ratings(n, R);
    // The bounds are drawn independently, so they may be equal or reversed; the loss factories
    // have to cope with such pairs.
    const double lower = in.rating();
    const double upper = in.rating();
    // This starting error only gives the variable a value to hold; each branch of the switch
    // replaces it.
    Result<loss::ContinuousLoss> built = Error::invalid_argument;
    switch (in.below(5)) {
        case 0: built = loss::identity_loss(); break;
        case 1: built = loss::linear_loss(lower, upper); break;
        case 2: built = loss::quadratic_loss(lower, upper); break;
        case 3: built = loss::radical_loss(lower, upper); break;
        default: built = loss::ratio_loss(lower, upper); break;
    }
    if (const Error* code = std::get_if<Error>(&built)) {
        fuzz::check_code(*code);
        return 0;
    }
    const loss::ContinuousLoss chosen = std::get<loss::ContinuousLoss>(built);
    fuzz::guarded([&] {
        switch (in.below(3)) {
            case 0: fuzz::check(estimate_available_continuous(ratings, chosen), n); break;
            case 1: fuzz::check(research::estimate_ipw_continuous(ratings, chosen), n); break;
            default: fuzz::check(research::estimate_gwet_continuous(ratings, chosen), n); break;
        }
    });
    return 0;
}
