/*
 * Feeds small categorical problems, shaped by the fuzz input, to one of three entries: the single
 * fit, the fit for several weight matrices at once, or the Louis diagnostic. An error result must
 * carry a code that check_code accepts, and the estimations returned by the two fits are checked
 * against the subject count.
 */
#include <vector>

#include "fuzz_input.h"
#include "likelihood/categorical_fiml.h"
#include "likelihood/louis_diagnostic.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentroval;
    fuzz::Input in(data, size);
    // At most 4^4 cells: the information is decomposed over the support, and
    // the cubic cost of wider spaces is design, not fault.
    const int n = in.below(16);
    // Zero subjects and zero raters are both possible, so empty rating matrices reach the
    // estimators too.
    const int R = in.below(5);
    const int K = 1 + in.below(4);
    const Eigen::MatrixXi ratings = in.codes(n, R, K);
    const Eigen::MatrixXd weights = in.weights(K);
    const EmOptions options = in.em_options();
    fuzz::guarded([&] {
        switch (in.below(3)) {
            case 0: fuzz::check(estimate_fiml(ratings, weights, options), n); break;
            case 1: {
                const std::vector<Eigen::MatrixXd> many{weights, in.weights(K)};
                const auto result = research::estimate_fiml_many(ratings, many, options);
                if (const Error* code = std::get_if<Error>(&result)) {
                    fuzz::check_code(*code);
                } else {
                    const auto& records = std::get<std::vector<Estimation>>(result);
                    // A successful call owes one record per weight matrix, here two, in addition
                    // to each record being sound.
                    if (records.size() != many.size()) fuzz::fail();
                    for (const auto& record : records) fuzz::check(record, n);
                }
                break;
            }
            default: {
                const auto result = detail::diagnose_fiml_louis(ratings, weights, options);
                if (const Error* code = std::get_if<Error>(&result)) fuzz::check_code(*code);
                break;
            }
        }
    });
    return 0;
}
