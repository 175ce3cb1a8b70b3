/*
 * Checks the kernels that turn one tuple of ratings into a single distance, and the factories that
 * pack such a kernel into a record. The kernel tests call the bare functions through pointers and
 * compare them with values worked out by hand, on short tuples and on tuples of about 40 entries.
 * The factory tests then look at the records: the kernel pointer, the category count, the route
 * for the chance part and the standardized flag. Factories return a Result, which value_of opens
 * and error_of reads as an error.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "loss/gwise_distance.h"
#include "test_helpers.h"

namespace zentroval::loss {
namespace {

using testing::error_of;
using testing::value_of;

// The nominal distance is one minus the share of the most frequent code, so (0,0,1) gives 1 - 2/3
// = 1/3. The Hubert distance is 0 when the codes all agree and 1 otherwise. Codes outside 0..K-1
// win no votes but still count in the tuple length: in (5,5,-1,0) with K = 2 the best category has
// one vote of four, which gives 0.75.
TEST(GwiseDistance, CategoricalKernelHandValues) {
    struct Case {
        std::string label;
        double (*kernel)(const int*, int, int);
        std::vector<int> codes;
        int K;
        double expected;
    };
    const std::vector<Case> cases = {
        {"nominal (0,0,1)", gwise_kernels::frechet_nominal, {0, 0, 1}, 2, 1.0 / 3.0},
        {"nominal (2,2,2)", gwise_kernels::frechet_nominal, {2, 2, 2}, 3, 0.0},
        {"nominal (0,1,2,3)", gwise_kernels::frechet_nominal, {0, 1, 2, 3}, 4, 0.75},
        {"nominal one code", gwise_kernels::frechet_nominal, {1}, 2, 0.0},
        {"nominal skips codes outside 0..K-1", gwise_kernels::frechet_nominal, {5, 5, -1, 0}, 2, 0.75},
        {"hubert (1,1,1)", gwise_kernels::hubert_categorical, {1, 1, 1}, 3, 0.0},
        {"hubert (1,1,2)", gwise_kernels::hubert_categorical, {1, 1, 2}, 3, 1.0},
        {"hubert one code", gwise_kernels::hubert_categorical, {2}, 3, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(c.kernel(c.codes.data(), static_cast<int>(c.codes.size()), c.K),
                         c.expected)
            << c.label;
    }
}

TEST(GwiseDistance, NominalKernelOnLongTuples) {
    // 40 codes: 25 in category 3, the rest spread over 0 to 4.
    std::vector<int> codes(40, 3);
    // Puts five each of 0, 1 and 2 on the even positions 0 to 28, which leaves 25 threes, so the
    // distance is 1 - 25/40.
    for (int i = 0; i < 15; ++i) codes[static_cast<std::size_t>(i * 2)] = i % 3;
    EXPECT_DOUBLE_EQ(gwise_kernels::frechet_nominal(codes.data(), 40, 5), 15.0 / 40.0);
    // Out-of-range codes are skipped here as in short tuples: ten 0s among 5s and -1s.
    std::vector<int> outside;
    // Ten repeats of one block give 40 codes of which ten are 0, so the result is 1 - 10/40, as
    // for a single block.
    for (int i = 0; i < 10; ++i) outside.insert(outside.end(), {5, 5, -1, 0});
    EXPECT_DOUBLE_EQ(gwise_kernels::frechet_nominal(outside.data(), 40, 2), 0.75);
}

TEST(GwiseDistance, ContinuousKernelHandValues) {
    struct Case {
        std::string label;
        double (*kernel)(const double*, int);
        std::vector<double> values;
        double expected;
    };
    // The absolute distance is the mean deviation from the median: (1,2,10) gives (1 + 0 + 8) / 3
    // = 3. With an even count the midpoint serves: (1,2,3,10) around 2.5 gives 10/4. The quadratic
    // distance divides by the tuple length, not by one less: (1,2,3) gives 2/3.
    const std::vector<Case> cases = {
        {"absolute odd", gwise_kernels::frechet_absolute, {1, 2, 10}, 3.0},
        {"absolute even", gwise_kernels::frechet_absolute, {1, 2, 3, 10}, 2.5},
        {"absolute unsorted", gwise_kernels::frechet_absolute, {10, 3, 1, 2}, 2.5},
        {"absolute one value", gwise_kernels::frechet_absolute, {4}, 0.0},
        {"quadratic", gwise_kernels::frechet_quadratic, {1, 2, 3}, 2.0 / 3.0},
        {"quadratic one value", gwise_kernels::frechet_quadratic, {4}, 0.0},
        {"hubert within tolerance", gwise_kernels::hubert_continuous, {1, 1 + 1e-10, 1 - 1e-10},
         0.0},
        {"hubert apart", gwise_kernels::hubert_continuous, {1, 1.001}, 1.0},
        {"hubert one value", gwise_kernels::hubert_continuous, {4}, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(c.kernel(c.values.data(), static_cast<int>(c.values.size())), c.expected)
            << c.label;
    }
}

TEST(GwiseDistance, AbsoluteKernelOnLongTuples) {
    // 0..40 has median 20; mean absolute deviation 2 * (1 + ... + 20) / 41.
    std::vector<double> values(41);
    // Filling through reverse iterators stores 40 down to 0, so the kernel cannot rely on sorted
    // input.
    std::iota(values.rbegin(), values.rend(), 0.0);
    EXPECT_DOUBLE_EQ(gwise_kernels::frechet_absolute(values.data(), 41), 420.0 / 41.0);
}

TEST(GwiseDistance, CategoricalFactoriesNeedACategory) {
    // A category count below 1 is refused by the factory itself, so the error appears before a
    // kernel runs; 1 is the smallest count accepted.
    for (int K : {0, -3}) {
        EXPECT_EQ(error_of(frechet_nominal_distance(K)), Error::invalid_argument);
        EXPECT_EQ(error_of(hubert_categorical_distance(K)), Error::invalid_argument);
    }
    const GwiseCategoricalDistance nominal = value_of(frechet_nominal_distance(1));
    EXPECT_EQ(nominal.category_count, 1);
    EXPECT_EQ(nominal.kernel, &gwise_kernels::frechet_nominal);
    const GwiseCategoricalDistance hubert = value_of(hubert_categorical_distance(4));
    EXPECT_EQ(hubert.category_count, 4);
    EXPECT_EQ(hubert.kernel, &gwise_kernels::hubert_categorical);
}

TEST(GwiseDistance, ContinuousFactoriesHoldTheirKernels) {
    EXPECT_EQ(value_of(frechet_absolute_distance()).kernel, &gwise_kernels::frechet_absolute);
    EXPECT_EQ(value_of(frechet_quadratic_distance()).kernel, &gwise_kernels::frechet_quadratic);
    EXPECT_EQ(value_of(hubert_continuous_distance()).kernel, &gwise_kernels::hubert_continuous);
}

TEST(GwiseDistance, ContinuousFactoriesNameTheirChanceRoutes) {
    struct Case {
        std::string label;
        Result<GwiseContinuousDistance> distance;
        TupleRoute route;
    };
    // The Result is stored unopened, so a factory that fails shows up in the loop below, where
    // value_of opens it.
    const std::vector<Case> cases = {
        {"absolute", frechet_absolute_distance(), TupleRoute::enumerated},
        {"quadratic", frechet_quadratic_distance(), TupleRoute::variance},
        {"hubert", hubert_continuous_distance(), TupleRoute::ties},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_of(c.distance).route, c.route) << c.label;
    }
    // A record built by hand may hold any kernel, so it is enumerated.
    EXPECT_EQ((GwiseContinuousDistance{gwise_kernels::frechet_quadratic}).route, TupleRoute::enumerated);
}

// The Frechet distances grow with the ratings' unit and so see standardized
// ratings; the Hubert distance's tie width is one of the ratings' own unit.
TEST(GwiseDistance, ContinuousFactoriesSayWhetherTheirDistanceSeesStandardizedRatings) {
    EXPECT_TRUE(value_of(frechet_absolute_distance()).standardized);
    EXPECT_TRUE(value_of(frechet_quadratic_distance()).standardized);
    EXPECT_FALSE(value_of(hubert_continuous_distance()).standardized);
    // Naming just the kernel leaves the flag at its default of false, even for a kernel whose
    // factory sets it to true.
    EXPECT_FALSE((GwiseContinuousDistance{gwise_kernels::frechet_quadratic}).standardized);
}

}  // namespace
}  // namespace zentroval::loss
