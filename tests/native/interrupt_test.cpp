/*
 * Checks that long computations stop when an installed hook asks them to, and that stopping leaves
 * no trace in later fits. stop_at_call counts its calls in a global and asks for a stop once a
 * second global is reached; interrupted_at resets both, installs the hook for one call and reports
 * whether Interrupted came out. The last two tests drive poll_interrupt directly to fix when the
 * hook is asked and which hook is in force. Every test that uses the hook must set both globals
 * before it polls.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "core/interrupt.h"
#include "likelihood/categorical_em.h"
#include "likelihood/count_fiml.h"
#include "likelihood/count_patterns.h"
#include "loss/continuous_loss.h"
#include "loss/gwise_distance.h"
#include "moment/chance_sums.h"
#include "moment/continuous_moments.h"
#include "moment/gwise_continuous.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::value_of;

// A hook that asks for a stop at its stop_at-th call and counts its calls.
int hook_calls = 0;
// Shared with stop_at_call through file scope, because the hook takes no arguments that could
// carry a limit.
int stop_at = 0;

bool stop_at_call() {
    // The count goes up before the comparison, so a limit of 1 stops at the first call. With >=
    // the hook keeps asking if the computation carries on after the request.
    return ++hook_calls >= stop_at;
}

// Runs `call` under a hook that stops it at the given call of the hook.
// True when the call ended by the interrupt.
bool interrupted_at(int call_number, const std::function<void()>& call) {
    hook_calls = 0;
    stop_at = call_number;
    // The scope ends with this function, by return or by exception, so the hook does not outlive
    // the call. Exceptions other than Interrupted pass through to the test.
    const InterruptHookScope scope(stop_at_call);
    try {
        call();
    } catch (const Interrupted&) {
        return true;
    }
    return false;
}

// tol = 0 never converges; the limit leaves a call that ignores the hook to
// end, after some seconds, with its own error instead.
EmOptions endless_em() {
    EmOptions options;
    options.max_iter = 20000000;
    options.tol = 0.0;
    return options;
}

// Three raters, three categories, a few ratings missing.
Eigen::MatrixXi three_rater_ratings() {
    return testing::int_rows({{0, 0, 1}, {1, 1, 1}, {2, -1, 2}, {0, 1, -1}, {2, 2, 2}, {-1, 0, 0},
                              {1, 2, 1}, {0, 0, 0}});
}

// Whole-number ratings from 1 to 7, drawn from a fixed seed so that each run sees the same matrix.
Eigen::MatrixXd level_ratings(int n, int R, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> level(0, 6);
    Eigen::MatrixXd x(n, R);
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) x(i, r) = 1.0 + level(engine);
    }
    return x;
}

struct LongCall {
    const char* name;
    std::function<void()> run;
};

std::vector<LongCall> long_calls() {
    return {
        {"categorical EM",
         [] {
             const auto table = value_of(detail::build_categorical_patterns(three_rater_ratings(), 3));
             (void)detail::fit_categorical_em(table, 3, endless_em());
         }},
        {"count EM",
         [] {
             const Eigen::MatrixXi counts = testing::int_rows({{2, 1, 0}, {0, 3, 0}, {1, 0, 1}, {0, 0, 3}});
             const auto table = value_of(detail::build_count_patterns(counts, 3));
             (void)detail::fit_count_em(table, endless_em());
         }},
        // 400^5 subject tuples.
        {"g-wise subject tuples",
         [] {
             // 400^5 is about 1e13 tuples, far too many to finish during a test, so only the
             // interrupt can end this call soon.
             const Eigen::MatrixXd x = level_ratings(400, 5, 7);
             (void)research::estimate_gwise_continuous(
                 x, {loss::gwise_kernels::frechet_absolute},
                 GwiseOptions{5, std::numeric_limits<std::int64_t>::max()});
         }},
        // A million ratings sorted 4096 at a time: each chunk reads them all.
        {"sorted chance sums",
         [] {
             std::mt19937 engine(5);
             // Assigning to a MatrixXd evaluates the expression once, so the random ratings stay
             // fixed however often they are read.
             const Eigen::MatrixXd x = Eigen::MatrixXd::NullaryExpr(
                 250000, 4, [&engine] { return std::uniform_real_distribution<double>(0.0, 9.0)(engine); });
             // One accumulator entry per subject, starting at zero because the sums are added to
             // what is already there.
             Eigen::VectorXd specific = Eigen::VectorXd::Zero(x.rows());
             Eigen::VectorXd pooled = Eigen::VectorXd::Zero(x.rows());
             (void)detail::add_loss_sums_by_subject(x, Eigen::VectorXd::Ones(4), 1.0, loss::PairRoute::absolute, 4.5,
                                                    specific, pooled, 4096);
         }},
        // Every ordered pair of 20 000 subjects.
        {"subject pairs",
         [] {
             const Eigen::MatrixXd x = level_ratings(20000, 3, 11);
             (void)estimate_available_continuous(x, value_of(loss::radical_loss(1.0, 7.0)));
         }},
    };
}

TEST(Interrupt, AHookThatAsksForAStopEndsEveryLongCallAtThatCall) {
    for (const LongCall& call : long_calls()) {
        // Stopping at call 3 as well as call 1 shows that a computation keeps polling as it runs,
        // not just on entry. The count must equal k exactly: a larger one would mean that it went
        // on polling after the request.
        for (int k : {1, 3}) {
            EXPECT_TRUE(interrupted_at(k, call.run)) << call.name;
            EXPECT_EQ(hook_calls, k) << call.name;
        }
    }
}

TEST(Interrupt, AnInterruptedFitLeavesTheNextOneAsIfNothingHappened) {
    const auto table = value_of(detail::build_categorical_patterns(three_rater_ratings(), 3));
    const auto before = value_of(detail::fit_categorical_em(table, 3, EmOptions{}));
    // The stop comes at the second call of the hook, so the fit has already polled once without
    // being stopped. The comparisons below are exact, so even a rounding difference in the later
    // fit would show.
    EXPECT_TRUE(interrupted_at(2, [&] { (void)detail::fit_categorical_em(table, 3, endless_em()); }));
    const auto after = value_of(detail::fit_categorical_em(table, 3, EmOptions{}));
    EXPECT_EQ(after.iterations, before.iterations);
    EXPECT_EQ(after.support, before.support);
    EXPECT_EQ(after.probabilities, before.probabilities);
}

TEST(Interrupt, APollAsksTheHookOnlyOnceEnoughWorkHasGathered) {
    hook_calls = 0;
    // A limit this high lets the hook count its calls without asking for a stop.
    stop_at = std::numeric_limits<int>::max();
    const InterruptHookScope scope(stop_at_call);
    // One unit short of the threshold, so the next poll without an argument tips it over. The zero
    // count also needs that no work is left over from earlier polls.
    poll_interrupt(kInterruptPollWork - 1);
    EXPECT_EQ(hook_calls, 0);
    poll_interrupt();
    EXPECT_EQ(hook_calls, 1);
    for (int i = 0; i < 3; ++i) poll_interrupt(kInterruptPollWork);
    EXPECT_EQ(hook_calls, 4);
    // Stays silent only if the ask before it cleared the gathered work; any remainder would reach
    // the threshold here.
    poll_interrupt(kInterruptPollWork - 1);
    EXPECT_EQ(hook_calls, 4);
}

TEST(Interrupt, ScopesRestoreTheHookBeforeThemAndNoHookAsksNothing) {
    hook_calls = 0;
    // With a limit of 1 the hook asks for a stop whenever it is consulted, so a poll that does not
    // throw shows that it was not consulted.
    stop_at = 1;
    poll_interrupt(kInterruptPollWork);
    {
        const InterruptHookScope outer(stop_at_call);
        {
            const InterruptHookScope inner(nullptr);
            EXPECT_NO_THROW(poll_interrupt(kInterruptPollWork));
        }
        EXPECT_THROW(poll_interrupt(kInterruptPollWork), Interrupted);
    }
    EXPECT_NO_THROW(poll_interrupt(kInterruptPollWork));
    // Of the four full polls only the one under the outer scope reached the hook; those with no
    // hook or a null one left the count alone.
    EXPECT_EQ(hook_calls, 1);
}

}  // namespace
}  // namespace zentroval
