/*
 * Checks the loss factories and kernels against hand-computed values and at the limits of double
 * arithmetic. A factory takes the two ends of a rating scale and returns a Result whose record
 * carries the kernel, the ends and a route; apply hands the record's own ends back to its kernel,
 * so factory and kernel are tested as a pair. Other tests call a kernel directly with ends of
 * their choosing. Kernels are told apart by function address, which is how a test sees that a
 * scale was replaced by the identity or the tied loss. The route must fit the kernel, since it
 * names the pair form that stands for it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "loss/continuous_loss.h"
#include "pair_forms.h"
#include "test_helpers.h"

namespace zentroval::loss {
namespace {

using testing::pair_form;
using testing::value_of;

double apply(const ContinuousLoss& loss, double x, double y) {
    return loss.kernel(x, y, loss.lower, loss.upper);
}

// A fallback resets both ends to exactly 0, so a discarded scale shows in the ends as well as in
// the kernel: ratio_loss(-2, 2) must come back holding 0 and 0, not -2 and 2.
void expect_identity_loss(const ContinuousLoss& loss, const std::string& label) {
    EXPECT_EQ(loss.lower, 0.0) << label;
    EXPECT_EQ(loss.upper, 0.0) << label;
    EXPECT_EQ(loss.kernel, &continuous_kernels::identity) << label;
}

TEST(ContinuousLoss, HandValuesOfTheScaledKernels) {
    struct Case {
        std::string label;
        Result<ContinuousLoss> loss;
        double x, y, expected;
    };
    // Each value is a distance divided by the same distance between the ends. Linear on 1..5 gives
    // 2/4, quadratic on 0..10 gives 25/100, and radical on 0..16 gives the root of 4/16. For the
    // ratio loss the squared (x - y)/(x + y) is 4/16 for 1 and 3, the same as for its ends, hence
    // 1.
    const std::vector<Case> cases = {
        {"linear", linear_loss(1, 5), 2, 4, 0.5},
        {"linear reversed ends", linear_loss(5, 1), 4, 2, 0.5},
        {"quadratic", quadratic_loss(0, 10), 2, 7, 0.25},
        {"radical", radical_loss(0, 16), 1, 5, 0.5},
        {"ratio", ratio_loss(1, 3), 1, 3, 1.0},
        {"ratio", ratio_loss(1, 3), 2, 2, 0.0},
        {"ratio with zero sum", ratio_loss(1, 3), 1, -1, 0.0},
    };
    for (const auto& c : cases) {
        const ContinuousLoss loss = value_of(c.loss);
        EXPECT_DOUBLE_EQ(apply(loss, c.x, c.y), c.expected) << c.label;
    }
    // Ratings that sum to zero have no ratio, so the kernel must return 0 instead of dividing,
    // even though 1 and -1 differ.
    EXPECT_EQ(continuous_kernels::ratio(1, -1, 0, 100), 0.0);
}

TEST(ContinuousLoss, ScaledFactoriesKeepTheirEnds) {
    const ContinuousLoss loss = value_of(quadratic_loss(-1, 4));
    EXPECT_EQ(loss.lower, -1.0);
    EXPECT_EQ(loss.upper, 4.0);
    EXPECT_EQ(loss.kernel, &continuous_kernels::quadratic);
}

TEST(ContinuousLoss, DegenerateScalesFallBackToTheIdentityLoss) {
    expect_identity_loss(value_of(identity_loss()), "identity");
    expect_identity_loss(value_of(ratio_loss(-2, 2)), "ratio, ends sum to zero");
    // The relative range here is 0.00001/2.00001, about 5e-6, which is too small to divide by.
    // Ends 1 and 1.001, with about 5e-4, keep the ratio kernel in a later test, so the cut lies
    // between the two.
    expect_identity_loss(value_of(ratio_loss(1, 1.00001)), "ratio, tiny relative range");
}

// A scale has no width only where the doubles cannot tell its ends apart:
// a few roundings of their magnitude, whatever the unit. Such a scale ties
// every pair of its ratings: through the identity loss where its tolerance
// spans the ends, through the tied loss where they lie further apart.
TEST(ContinuousLoss, ScaledFactoriesFallBackOnlyForEndsWithinRounding) {
    using Factory = Result<ContinuousLoss> (*)(double, double);
    const std::vector<std::pair<std::string, Factory>> factories = {
        {"linear", linear_loss}, {"quadratic", quadratic_loss}, {"radical", radical_loss}};
    const double up = std::nextafter(2.0, 3.0);
    const double step = std::numeric_limits<double>::denorm_min();
    // The expected outcome depends on two separate questions: whether the ends are within a few
    // roundings of each other, and, if so, whether the identity tolerance still covers their gap.
    // Near 2 the gap is about 1e-15 and identity ties it; at 1e12 a single rounding is already
    // 1.2e-4, far outside the tolerance, so only the tied loss treats the ends as equal.
    enum class Fallback { none, identity, tied };
    struct Case {
        std::string label;
        double lower, upper;
        Fallback fallback;
    };
    // Near 2 the cut is bracketed from both sides: four nextafter steps make 2^-49 and fall back,
    // while 16 * 2^-52 = 2^-48 keeps its scale. The width 5e-10 near 2 is kept too, though the
    // identity tolerance would tie such ratings, so that tolerance must not decide what counts as
    // a scale without width.
    const std::vector<Case> cases = {
        {"equal ends", 3, 3, Fallback::identity},
        {"both zero", 0, 0, Fallback::identity},
        {"one rounding apart", 2, up, Fallback::identity},
        {"four roundings apart", 2, std::nextafter(std::nextafter(std::nextafter(up, 3.0), 3.0), 3.0),
         Fallback::identity},
        {"rounding far from zero", -1e12, -1e12 + 1.5e-4, Fallback::tied},
        {"four roundings at 2^40", 0x1p40, 0x1p40 + 4 * 0x1p-12, Fallback::tied},
        {"equal ends at 1e300", 1e300, 1e300, Fallback::identity},
        {"width 1e-9", 0, 1e-9, Fallback::none},
        {"width 5e-10 near 2", 2, 2 + 5e-10, Fallback::none},
        {"ratings of size 1e-10", 1e-10, 6e-10, Fallback::none},
        {"ratings of size 1e-300", 1e-300, 5e-300, Fallback::none},
        {"subnormal ends one step apart", 3 * step, 4 * step, Fallback::none},
        {"width 1e-6 at 1e6", 1e6, 1e6 + 1e-6, Fallback::none},
        {"ends near the largest doubles", -1e308, 1e308, Fallback::none},
        {"ends a whole double apart", -1.7e308, 1.7e308, Fallback::none},
        {"sixteen roundings apart", 2, 2 + 16 * 2.220446049250313e-16, Fallback::none},
    };
    for (const auto& [name, factory] : factories) {
        for (const auto& c : cases) {
            const std::string label = name + ", " + c.label;
            const ContinuousLoss loss = value_of(factory(c.lower, c.upper));
            switch (c.fallback) {
                case Fallback::identity:
                    expect_identity_loss(loss, label);
                    break;
                case Fallback::tied:
                    EXPECT_EQ(loss.kernel, &continuous_kernels::tied) << label;
                    EXPECT_EQ(loss.route, PairRoute::tied) << label;
                    // The two ends are the most distant ratings the scale admits, so a zero here
                    // means that nothing on the scale can disagree.
                    EXPECT_EQ(apply(loss, c.lower, c.upper), 0.0) << label;
                    break;
                case Fallback::none:
                    // The ends must survive bit for bit, subnormal and near-overflow ones
                    // included, because the kernel divides by what is stored here.
                    EXPECT_EQ(loss.lower, c.lower) << label;
                    EXPECT_EQ(loss.upper, c.upper) << label;
                    EXPECT_NE(loss.kernel, &continuous_kernels::identity) << label;
                    EXPECT_NE(loss.kernel, &continuous_kernels::tied) << label;
                    break;
            }
        }
    }
}

// Ends and ratings at either end of the doubles: the kernels' values are
// those of the same ratings in a unit near 1.
TEST(ContinuousLoss, ScaledKernelsStayFiniteWhereTheRatingsAre) {
    using Kernel = double (*)(double, double, double, double);
    const std::vector<std::pair<std::string, Kernel>> kernels = {{"linear", continuous_kernels::linear},
                                                                 {"quadratic", continuous_kernels::quadratic},
                                                                 {"radical", continuous_kernels::radical}};
    // Squaring the ratings' differences before dividing would fail at these units: 1e160 squared
    // overflows, and 1e-300 squared becomes 0. The kernels therefore have to scale first and
    // square or take the root afterwards.
    for (const double unit : {1e-300, 1e-160, 1.0, 1e160, 1e300}) {
        for (const auto& [name, kernel] : kernels) {
            const std::string label = name + " in units of " + std::to_string(unit);
            // Products such as 3 * 1e-300 are rounded, so the values can only be close. The
            // targets at unit 1 are 1/4 for linear, 1/16 for quadratic and 1/2 for radical.
            EXPECT_NEAR(kernel(2 * unit, 3 * unit, unit, 5 * unit), kernel(2, 3, 1, 5), 1e-15) << label;
            EXPECT_NEAR(kernel(5 * unit, unit, unit, 5 * unit), 1.0, 1e-15) << label;
        }
    }
    // Subnormal ratings a few steps apart differ exactly: nothing of them may
    // be lost to halving before the difference.
    const double t = std::numeric_limits<double>::denorm_min();
    for (const auto& [name, kernel] : kernels) {
        EXPECT_EQ(kernel(3 * t, 4 * t, 0, 7 * t), kernel(3, 4, 0, 7)) << name;
        EXPECT_EQ(kernel(0, 7 * t, 0, 7 * t), 1.0) << name;
        // 1e-308 is itself subnormal, so adding 3t and 5t is exact and the difference is 3 steps
        // out of 5. Equality can therefore be demanded without a tolerance.
        EXPECT_EQ(kernel(1e-308 + 3 * t, 1e-308, 1e-308, 1e-308 + 5 * t), kernel(3, 0, 0, 5)) << name;
    }
    for (const auto& [name, kernel] : kernels) {
        // The width 2e308 exceeds the largest double, about 1.8e308, so a plain upper - lower
        // would be infinite and the quotient 0 or NaN.
        EXPECT_DOUBLE_EQ(kernel(-1e308, 1e308, -1e308, 1e308), 1.0) << name;
        const double half = kernel(0, 1e308, -1e308, 1e308);
        EXPECT_DOUBLE_EQ(half, name == "linear" ? 0.5 : name == "quadratic" ? 0.25 : std::sqrt(0.5)) << name;
    }
}

TEST(ContinuousLoss, RatioFallBackTestIsStrict) {
    EXPECT_EQ(value_of(ratio_loss(1, 1.001)).kernel, &continuous_kernels::ratio);
}

TEST(ContinuousLoss, IdentityKernelUsesAToleranceAndIgnoresTheScale) {
    const ContinuousLoss loss = value_of(linear_loss(3, 3));
    EXPECT_EQ(apply(loss, 2, 2.0000000001), 0.0);
    EXPECT_EQ(apply(loss, 2, 2.1), 1.0);
    // Ends of 1 and 1 would make a scaled kernel divide by zero; the identity kernel must not read
    // them at all.
    EXPECT_EQ(continuous_kernels::identity(5, 5, 1, 1), 0.0);
}

// A loss that names a pair form must be one constant times that form on
// every pair; radical and ratio losses have no such form.
TEST(ContinuousLoss, EachFactoryNamesTheRouteItsKernelAllows) {
    struct Case {
        std::string label;
        Result<ContinuousLoss> loss;
        PairRoute route;
    };
    const std::vector<Case> cases = {
        {"identity", identity_loss(), PairRoute::mismatch},
        {"linear", linear_loss(-3, 40), PairRoute::absolute},
        {"linear reversed ends", linear_loss(40, -3), PairRoute::absolute},
        {"quadratic", quadratic_loss(-3, 40), PairRoute::squared},
        {"radical", radical_loss(-3, 40), PairRoute::enumerated},
        {"ratio", ratio_loss(1, 3), PairRoute::enumerated},
        {"linear, degenerate scale", linear_loss(3, 3), PairRoute::mismatch},
        {"quadratic, degenerate scale", quadratic_loss(2, 2), PairRoute::mismatch},
        {"radical, degenerate scale", radical_loss(-1, -1), PairRoute::mismatch},
        {"ratio, degenerate scale", ratio_loss(-2, 2), PairRoute::mismatch},
        {"quadratic, scale without width at 2^40", quadratic_loss(0x1p40, 0x1p40 + 0x1p-12), PairRoute::tied},
    };
    // The first pair has a non-zero form under the mismatch, absolute and squared routes, so it
    // fixes the factor that later pairs must repeat. Linear on -3..40 gives 1/43 for 0 and 1, and
    // 27/43 for 37 and 10. The pair 4e-10 apart is a tie for the mismatch form but still a
    // distance for the other two.
    const std::vector<std::pair<double, double>> pairs = {
        {0, 1}, {2.5, -7}, {1e3, 1e3 + 0.5}, {-4, -4}, {3, 3 + 4e-10}, {37, 10}};
    for (const auto& c : cases) {
        const ContinuousLoss loss = value_of(c.loss);
        EXPECT_EQ(loss.route, c.route) << c.label;
        if (loss.route == PairRoute::enumerated) {
            continue;
        }
        // Zero doubles as "not set yet". A kernel that wrongly returned 0 on a non-zero form would
        // leave it at 0 and be caught by the check after the loop.
        double factor = 0.0;
        for (const auto& [x, y] : pairs) {
            const double form = pair_form(loss.route, x, y);
            const double value = apply(loss, x, y);
            if (form == 0.0) {
                EXPECT_EQ(value, 0.0) << c.label << " at " << x << ", " << y;
            } else if (factor == 0.0) {
                factor = value / form;
            } else {
                EXPECT_NEAR(value / form, factor, 1e-12 * factor) << c.label << " at " << x << ", " << y;
            }
        }
        // The tied loss is 0 on every pair, so it never sets a factor and is exempt.
        if (loss.route != PairRoute::tied) {
            EXPECT_GT(factor, 0.0) << c.label;
        }
    }
    // A record built by hand may hold any kernel, so it is enumerated.
    EXPECT_EQ((ContinuousLoss{0.0, 1.0, continuous_kernels::quadratic}).route, PairRoute::enumerated);
}

}  // namespace
}  // namespace zentroval::loss
