#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/thresholds.h"
#include "moment/chance_sums.h"

namespace zentroval {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Spread {
    std::string label;
    double (*value)(std::mt19937&);
    // The unit of the absolute differences, near the values' own spread.
    double half_unit;
};

// Spreads whose sorted order splits at chunk ends in different ways: evenly
// spread values, crowded ties behind a far outlier, levels exactly the tie
// width apart, so that the windows of equal ratings straddle chunk ends, and
// distinct values all within the tie width, one window that a small chunk
// carries over many chunk ends. Then values whose range overflows a double,
// and subnormal ones, whose half range has no finite reciprocal.
const std::vector<Spread> kSpreads = {
    {"spread evenly", [](std::mt19937& rng) { return std::uniform_real_distribution<double>(-4.0, 10.0)(rng); },
     3.0},
    {"crowded behind an outlier",
     [](std::mt19937& rng) {
         if (std::bernoulli_distribution(0.01)(rng)) return 1e12;
         return static_cast<double>(std::uniform_int_distribution<int>(1, 3)(rng));
     },
     3.0},
    {"levels a tie width apart",
     [](std::mt19937& rng) { return std::uniform_int_distribution<int>(-2, 40)(rng) * detail::kRatingTie; }, 3.0},
    {"a tie chain across chunk ends",
     [](std::mt19937& rng) { return 1.0 + std::uniform_int_distribution<int>(0, 399)(rng) * 2e-12; }, 4e-10},
    {"near the largest doubles",
     [](std::mt19937& rng) { return 1e308 * std::uniform_real_distribution<double>(-1.0, 1.0)(rng); }, 1e308},
    {"subnormal", [](std::mt19937& rng) { return 1e-310 * std::uniform_real_distribution<double>(0.0, 5.0)(rng); },
     1e-310},
};

Eigen::MatrixXd ratings_of(const Spread& spread, int n, int R, std::mt19937& rng) {
    std::bernoulli_distribution missing(0.2);
    Eigen::MatrixXd x(n, R);
    for (Eigen::Index cell = 0; cell < x.size(); ++cell) x.data()[cell] = missing(rng) ? kNaN : spread.value(rng);
    return x;
}

struct BySubject {
    Eigen::VectorXd specific;
    Eigen::VectorXd pooled;
    detail::SubjectLossTotals totals;
};

BySubject by_subject(const Eigen::MatrixXd& x, const Eigen::VectorXd& u, loss::PairRoute form, double half_unit,
                     std::size_t chunk) {
    BySubject s{Eigen::VectorXd::Zero(x.rows()), Eigen::VectorXd::Zero(x.rows()), {}};
    s.totals = detail::add_loss_sums_by_subject(x, u, 1.0, form, half_unit, s.specific, s.pooled, chunk);
    return s;
}

// Sorting a chunk at a time hands every rating the same sums in the same
// order as sorting all at once, so nothing may differ, not even rounding;
// and both are the enumerated sums over all pairs of ratings.
TEST(ChanceSums, SubjectSumsAreTheSameWhateverTheSortChunk) {
    struct Form {
        std::string name;
        loss::PairRoute form;
        double (*loss)(double, double, double half_unit);
    };
    const std::vector<Form> forms = {
        {"absolute", loss::PairRoute::absolute,
         [](double x, double y, double half_unit) { return std::abs(0.5 * x - 0.5 * y) / half_unit; }},
        {"mismatch", loss::PairRoute::mismatch,
         [](double x, double y, double) { return std::abs(x - y) < detail::kRatingTie ? 0.0 : 1.0; }},
    };
    std::mt19937 rng(77);
    const int n = 300;
    const int R = 4;
    const Eigen::VectorXd u = (Eigen::VectorXd(R) << 1.0, 0.5, 2.0, 1.25).finished();
    for (const Spread& spread : kSpreads) {
        const Eigen::MatrixXd x = ratings_of(spread, n, R, rng);
        for (const Form& f : forms) {
            const std::string label = spread.label + " / " + f.name;
            const double half_unit = spread.half_unit;
            const BySubject whole = by_subject(x, u, f.form, half_unit, std::size_t{1} << 20);
            detail::ChanceMoments enumerated(n);
            detail::add_loss_sums_enumerated(
                x, u, 1.0, [&f, half_unit](double a, double b) { return f.loss(a, b, half_unit); }, enumerated);
            const Eigen::VectorXd specific =
                enumerated.specific_loss.row_sums + enumerated.specific_loss.column_sums;
            const double scale = std::max(1.0, specific.cwiseAbs().maxCoeff());
            EXPECT_LT((whole.specific - specific).cwiseAbs().maxCoeff(), 1e-9 * scale) << label;
            EXPECT_LT((whole.pooled - enumerated.pooled_loss.row_sums).cwiseAbs().maxCoeff(), 1e-9 * scale) << label;
            EXPECT_NEAR(whole.totals.specific, enumerated.specific_loss.total, 1e-9 * n * scale) << label;
            EXPECT_NEAR(whole.totals.pooled, enumerated.pooled_loss.total, 1e-9 * n * scale) << label;
            for (const std::size_t chunk : {1, 2, 7, 64, 500}) {
                const BySubject chunked = by_subject(x, u, f.form, half_unit, chunk);
                const std::string at = label + " / chunk " + std::to_string(chunk);
                EXPECT_EQ(chunked.specific, whole.specific) << at;
                EXPECT_EQ(chunked.pooled, whole.pooled) << at;
                EXPECT_EQ(chunked.totals.specific, whole.totals.specific) << at;
                EXPECT_EQ(chunked.totals.pooled, whole.totals.pooled) << at;
            }
        }
    }
}

// Every chunk's read places each rating of its value range, the lowest and
// highest included, and tells -0 from +0 by key. Datasets of one shape
// follow each other, so that a rating left out would leave a record of the
// one before in its place rather than pass unnoticed.
TEST(ChanceSums, SortedSumsMeetTheEnumeratedOnesForDatasetsInTurn) {
    const double half_unit = 2.0;
    const int n = 60;
    const int R = 3;
    const Eigen::VectorXd u = (Eigen::VectorXd(R) << 1.0, 3.0, 0.5).finished();
    const std::pair<loss::PairRoute, double (*)(double, double)> kinds[] = {
        {loss::PairRoute::absolute, [](double x, double y) { return std::abs(x - y) / 4.0; }},
        {loss::PairRoute::mismatch, [](double x, double y) { return std::abs(x - y) < detail::kRatingTie ? 0.0 : 1.0; }},
    };
    std::mt19937 rng(5);
    for (int round = 0; round < 4; ++round) {
        Eigen::MatrixXd x = ratings_of(kSpreads[0], n, R, rng);
        x(0, 0) = 0.0;
        x(1, 1) = -0.0;
        x(2, 2) = -0.0;
        for (const auto& [form, loss] : kinds) {
            detail::ChanceMoments enumerated(n);
            detail::add_loss_sums_enumerated(x, u, 1.0, loss, enumerated);
            const Eigen::VectorXd specific = enumerated.specific_loss.row_sums + enumerated.specific_loss.column_sums;
            for (const std::size_t chunk : {std::size_t{1}, std::size_t{9}, std::size_t{1} << 20}) {
                const BySubject sorted = by_subject(x, u, form, half_unit, chunk);
                const std::string at = "round " + std::to_string(round) + " / chunk " + std::to_string(chunk);
                EXPECT_LT((sorted.specific - specific).cwiseAbs().maxCoeff(), 1e-9 * specific.cwiseAbs().maxCoeff()) << at;
                EXPECT_LT((sorted.pooled - enumerated.pooled_loss.row_sums).cwiseAbs().maxCoeff(),
                          1e-9 * specific.cwiseAbs().maxCoeff())
                    << at;
            }
        }
    }
}

// The sums read values, so neither the sign of a zero nor the kind of a
// missing mark may move them, even where a zero of each sign is the lowest
// (or the highest) rating: the plan's extremes are then the keys of -0 (of
// +0), while a comparison of values alone would keep the zero that comes
// later in the column.
TEST(ChanceSums, ZerosOfEitherSignAndInfinitiesReadAsTheirValues) {
    const int n = 40;
    const Eigen::VectorXd u = (Eigen::VectorXd(3) << 1.0, 2.5, 0.75).finished();
    std::mt19937 rng(29);
    for (const double side : {1.0, -1.0}) {
        Eigen::MatrixXd plain = side * ratings_of(kSpreads[0], n, 3, rng).cwiseAbs().array() + side * 0.5;
        plain(0, 0) = plain(2, 0) = plain(5, 1) = 0.0;
        Eigen::MatrixXd marked = plain;
        marked(0, 0) = -side * 0.0;  // the zero on the far side of the others first
        marked(2, 0) = side * 0.0;
        marked(5, 1) = side * 0.0;
        plain(7, 2) = plain(9, 1) = kNaN;
        marked(7, 2) = -std::numeric_limits<double>::infinity();
        marked(9, 1) = std::numeric_limits<double>::infinity();
        for (const loss::PairRoute form : {loss::PairRoute::absolute, loss::PairRoute::mismatch}) {
            for (const std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
                // Marked first: a rating left out must not find the plain one's record in its place.
                const BySubject got = by_subject(marked, u, form, 2.0, chunk);
                const BySubject want = by_subject(plain, u, form, 2.0, chunk);
                const double scale = want.specific.cwiseAbs().maxCoeff();
                const std::string at = "side " + std::to_string(side) + " / chunk " + std::to_string(chunk);
                EXPECT_LT((got.specific - want.specific).cwiseAbs().maxCoeff(), 1e-12 * scale) << at;
                EXPECT_LT((got.pooled - want.pooled).cwiseAbs().maxCoeff(), 1e-12 * scale) << at;
            }
        }
    }
}

// Ratings that never vary add nothing, whatever unit the caller reads them
// in: a unit deep among the subnormal doubles must not turn their zero
// differences into 0 times infinity; the tied form adds nothing at all.
TEST(ChanceSums, RatingsWithoutSpreadAddNothingInAnyUnit) {
    const Eigen::VectorXd u = Eigen::VectorXd::Ones(3);
    for (const double value : {1e300, 3.0, -2e-310}) {
        Eigen::MatrixXd x = Eigen::MatrixXd::Constant(6, 3, value);
        x(2, 1) = kNaN;
        for (const double half_unit : {1e-310, 0.5, 1e300}) {
            for (const loss::PairRoute form :
                 {loss::PairRoute::absolute, loss::PairRoute::squared, loss::PairRoute::tied}) {
                const BySubject got = by_subject(x, u, form, half_unit, std::size_t{1} << 20);
                const std::string at = std::to_string(value) + " in " + std::to_string(half_unit) + ", form " +
                                       std::to_string(static_cast<int>(form));
                EXPECT_EQ(got.specific, Eigen::VectorXd::Zero(6)) << at;
                EXPECT_EQ(got.pooled, Eigen::VectorXd::Zero(6)) << at;
                EXPECT_EQ(got.totals.specific, 0.0) << at;
                EXPECT_EQ(got.totals.pooled, 0.0) << at;
            }
        }
    }
    const Eigen::MatrixXd spread = (Eigen::MatrixXd(2, 2) << 1.0, 4.0, 2.0, 9.0).finished();
    const BySubject tied = by_subject(spread, Eigen::VectorXd::Ones(2), loss::PairRoute::tied, 1.0, 4);
    EXPECT_EQ(tied.specific, Eigen::VectorXd::Zero(2));
    EXPECT_EQ(tied.pooled, Eigen::VectorXd::Zero(2));
}

// Ties among spread values: a wide window of equal ratings, then narrow ones,
// then a chunk's end, so that a window read before the chunk's records moved
// down would, if kept, stand for a different one at the same positions.
TEST(ChanceSums, TieWindowsAreReadAnewAfterAChunkEnds) {
    const int n = 45;
    const int R = 4;
    const int levels = 7;
    std::mt19937 rng(455);
    Eigen::MatrixXd x(n, R);
    for (Eigen::Index cell = 0; cell < x.size(); ++cell) {
        const double r = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        x.data()[cell] = r < 0.5   ? std::uniform_int_distribution<int>(0, levels)(rng)
                         : r < 0.6 ? kNaN
                                   : std::uniform_real_distribution<double>(0.0, levels)(rng);
    }
    const Eigen::VectorXd u = (Eigen::VectorXd(R) << 1.0, 1.37, 1.74, 2.11).finished();
    const BySubject whole = by_subject(x, u, loss::PairRoute::mismatch, 1.0, std::size_t{1} << 20);
    for (const std::size_t chunk : {1, 2, 3, 5, 8, 13}) {
        const BySubject chunked = by_subject(x, u, loss::PairRoute::mismatch, 1.0, chunk);
        EXPECT_EQ(chunked.specific, whole.specific) << "chunk " << chunk;
        EXPECT_EQ(chunked.pooled, whole.pooled) << "chunk " << chunk;
    }
}

}  // namespace
}  // namespace zentroval
