#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "moment/categorical_moments.h"
#include "gwise_test_helpers.h"
#include "test_helpers.h"

namespace zentroval {
namespace {

using testing::identity;
using testing::error_of;
using testing::value_of;
using testing::vec;

using Entry = Result<Estimation> (*)(const Eigen::Ref<const Eigen::MatrixXi>&,
                                     const Eigen::Ref<const Eigen::MatrixXd>&);

enum class Mode { available, ipw, gwet };

struct Method {
    std::string name;
    Entry entry;
    Mode mode;
};

const std::vector<Method> kMethods = {
    {"available", research::estimate_available, Mode::available},
    {"ipw", estimate_ipw, Mode::ipw},
    {"gwet", research::estimate_gwet, Mode::gwet},
};

Eigen::MatrixXi ratings_of(int n, int R, std::initializer_list<int> row_major) {
    Eigen::MatrixXi x(n, R);
    auto it = row_major.begin();
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) x(i, r) = *it++;
    }
    return x;
}

void expect_vcov_from_psi(const Estimation& e, const std::string& label) {
    const double n = static_cast<double>(e.psi.rows());
    const Eigen::MatrixXd from_psi = e.psi.transpose() * e.psi / (n * n);
    EXPECT_LE((e.vcov - from_psi).cwiseAbs().maxCoeff(), 1e-14 * (1.0 + e.vcov.cwiseAbs().maxCoeff()))
        << label << "\nvcov\n" << e.vcov << "\npsi'psi/n^2\n" << from_psi;
}

TEST(CategoricalMoments, TwoRaterWorkedExample) {
    const Eigen::MatrixXi x = ratings_of(4, 2, {0, 0, 1, 1, 0, 1, 0, 0});
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(x, identity(2)));
        EXPECT_NEAR(e.estimates[0], 0.5, 1e-15) << m.name;
        EXPECT_NEAR(e.estimates[1], 7.0 / 15.0, 1e-15) << m.name;
        EXPECT_NEAR(e.estimates[2], 0.5, 1e-15) << m.name;
        EXPECT_EQ(e.vcov.rows(), 3);
        EXPECT_EQ(e.vcov.cols(), 3);
        EXPECT_EQ(e.psi.rows(), 4);
        EXPECT_EQ(e.psi.cols(), 3);
        EXPECT_EQ(e.null_frac.size(), 0);
        EXPECT_EQ(e.se_cutoff_ratio.size(), 0);
        EXPECT_GT(e.vcov(0, 0), 0.0) << m.name;
        expect_vcov_from_psi(e, m.name);
    }
}

// The whole estimator written out term by term, with every chance sum taken
// over all n^2 ordered subject pairs.
struct BruteForce {
    Eigen::VectorXd estimates;
    Eigen::MatrixXd vcov;
    Eigen::MatrixXd psi;
};

BruteForce brute_force(const Eigen::MatrixXi& x, const Eigen::MatrixXd& W, Mode mode) {
    const int n = static_cast<int>(x.rows());
    const int R = static_cast<int>(x.cols());
    const int K = static_cast<int>(W.rows());
    const double nd = n;
    const Eigen::MatrixXd D = Eigen::MatrixXd::Ones(K, K) - W;
    auto present = [&](int i, int r) { return x(i, r) >= 0; };

    std::vector<double> w(R, 1.0);
    Eigen::MatrixXd v = Eigen::MatrixXd::Ones(R, R);
    for (int r = 0; r < R; ++r) {
        int count = 0;
        for (int i = 0; i < n; ++i) count += present(i, r);
        if (mode != Mode::available) w[r] = nd / count;
        for (int s = 0; s < R; ++s) {
            int both = 0;
            for (int i = 0; i < n; ++i) both += present(i, r) && present(i, s);
            if (mode == Mode::ipw) v(r, s) = nd / both;
        }
    }

    Eigen::VectorXd num = Eigen::VectorXd::Zero(n), den = Eigen::VectorXd::Zero(n);
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) {
            for (int s = r + 1; s < R; ++s) {
                if (!present(i, r) || !present(i, s)) continue;
                num[i] += v(r, s) * D(x(i, r), x(i, s));
                den[i] += v(r, s);
            }
        }
    }

    // Kernels 3..6: rater-specific numerator and denominator, pooled
    // numerator and denominator.
    auto kernel = [&](int stat, int i, int j) {
        double h = 0.0;
        for (int r = 0; r < R; ++r) {
            for (int s = 0; s < R; ++s) {
                if (!present(i, r) || !present(j, s)) continue;
                if (stat <= 1 && r >= s) continue;
                const double d = (stat % 2 == 0) ? D(x(i, r), x(j, s)) : 1.0;
                h += w[r] * w[s] * d;
            }
        }
        return h;
    };
    double m[4];
    Eigen::MatrixXd influence(n, 4);
    for (int stat = 0; stat < 4; ++stat) {
        Eigen::VectorXd rows = Eigen::VectorXd::Zero(n), cols = Eigen::VectorXd::Zero(n);
        double total = 0.0;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const double h = kernel(stat, i, j);
                rows[i] += h;
                cols[j] += h;
                total += h;
            }
        }
        m[stat] = total / (nd * nd);
        influence.col(stat) = (rows + cols) / nd - Eigen::VectorXd::Constant(n, 2.0 * m[stat]);
    }

    const double m1 = num.mean(), m2 = den.mean();
    const double Do = m1 / m2, Der = m[0] / m[1], Dep = m[2] / m[3], Deu = D.mean();
    const Eigen::VectorXd dDo = (num.array() - m1).matrix() / m2 - m1 / (m2 * m2) * (den.array() - m2).matrix();
    const Eigen::VectorXd dDer = influence.col(0) / m[1] - m[0] / (m[1] * m[1]) * influence.col(1);
    const Eigen::VectorXd dDep = influence.col(2) / m[3] - m[2] / (m[3] * m[3]) * influence.col(3);

    BruteForce out;
    out.estimates = vec({1 - Do / Der, 1 - Do / Dep, 1 - Do / Deu});
    out.psi.resize(n, 3);
    out.psi.col(0) = -dDo / Der + Do / (Der * Der) * dDer;
    out.psi.col(1) = -dDo / Dep + Do / (Dep * Dep) * dDep;
    out.psi.col(2) = -dDo / Deu;
    out.vcov = out.psi.transpose() * out.psi / (nd * nd);
    return out;
}

// Random codes with about a quarter missing; the first subject is rated by
// everyone so that every rater pair is identified.
Eigen::MatrixXi random_ratings(int n, int R, int K, std::mt19937& rng) {
    std::uniform_int_distribution<int> category(0, K - 1);
    std::bernoulli_distribution missing(0.25);
    Eigen::MatrixXi x(n, R);
    for (int i = 0; i < n; ++i) {
        for (int r = 0; r < R; ++r) x(i, r) = (i > 0 && missing(rng)) ? -1 : category(rng);
    }
    return x;
}

double max_abs(const Eigen::MatrixXd& m) { return m.cwiseAbs().maxCoeff(); }

TEST(CategoricalMoments, AgreesWithBruteForceOverAllSubjectPairs) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 6; ++trial) {
        const int n = 6 + trial;
        const int R = 2 + trial % 3;
        const int K = 3 + trial % 2;
        const Eigen::MatrixXi x = random_ratings(n, R, K, rng);
        // Non-symmetric weights, so the order of the two categories matters.
        Eigen::MatrixXd W(K, K);
        for (int c = 0; c < K; ++c) {
            for (int k = 0; k < K; ++k) W(c, k) = (c == k) ? 1.0 : unit(rng);
        }
        // Read the ratings through a strided view of a larger matrix.
        Eigen::MatrixXi padded = Eigen::MatrixXi::Constant(n + 3, R + 1, 99);
        padded.topLeftCorner(n, R) = x;
        const Eigen::Ref<const Eigen::MatrixXi> view = padded.topLeftCorner(n, R);

        for (const auto& m : kMethods) {
            const std::string label = m.name + " trial " + std::to_string(trial);
            const BruteForce expected = brute_force(x, W, m.mode);
            const Estimation e = value_of(m.entry(view, W));
            ASSERT_EQ(e.psi.rows(), n) << label;
            EXPECT_LE(max_abs(e.estimates - expected.estimates), 1e-12) << label;
            EXPECT_LE(max_abs(e.psi - expected.psi), 1e-11 * (1 + max_abs(expected.psi))) << label;
            EXPECT_LE(max_abs(e.vcov - expected.vcov), 1e-11 * (1 + max_abs(expected.vcov))) << label;
            expect_vcov_from_psi(e, label);
        }
    }
}

// psi against refits without each subject, raters agreeing in part, a
// quarter of the ratings missing.
TEST(CategoricalMoments, InfluenceMatchesDeleteOneRefits) {
    std::mt19937 rng(616);
    std::uniform_int_distribution<int> category(0, 2);
    std::bernoulli_distribution agree(0.6);
    Eigen::MatrixXi x = random_ratings(300, 4, 3, rng);
    for (int i = 0; i < x.rows(); ++i) {
        const int common = category(rng);
        for (int r = 0; r < x.cols(); ++r) {
            if (x(i, r) >= 0 && agree(rng)) x(i, r) = common;
        }
    }
    const Eigen::MatrixXd W = Eigen::MatrixXd::Constant(3, 3, 0.5) + 0.5 * identity(3);
    for (const auto& m : kMethods) {
        zentroval::testing::expect_influence_matches_jackknife(
            x, [&](const Eigen::MatrixXi& ratings) { return m.entry(ratings, W); }, 0.1, m.name);
    }
}

TEST(CategoricalMoments, ReweightingChangesResultsOnlyWithMissingRatings) {
    std::mt19937 rng(7);
    const Eigen::MatrixXi x = random_ratings(12, 4, 3, rng);
    const Eigen::MatrixXd W = Eigen::MatrixXd::Constant(3, 3, 0.25) + 0.75 * identity(3);
    const Estimation none = value_of(research::estimate_available(x, W));
    const Estimation ipw = value_of(estimate_ipw(x, W));
    const Estimation gwet = value_of(research::estimate_gwet(x, W));
    EXPECT_GT(std::abs(none.estimates[0] - ipw.estimates[0]), 1e-6);
    EXPECT_GT(std::abs(none.estimates[0] - gwet.estimates[0]), 1e-6);

    Eigen::MatrixXi complete = x;
    for (int i = 0; i < complete.rows(); ++i) {
        for (int r = 0; r < complete.cols(); ++r) {
            if (complete(i, r) < 0) complete(i, r) = (i + r) % 3;
        }
    }
    const Estimation reference = value_of(research::estimate_available(complete, W));
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(complete, W));
        EXPECT_EQ(e.estimates, reference.estimates) << m.name;
        EXPECT_EQ(e.vcov, reference.vcov) << m.name;
        EXPECT_EQ(e.psi, reference.psi) << m.name;
    }
}

// Labels 10, 13, 16, ... with a sentinel for missing, read through a table
// with holes, must give exactly what the converted codes give, psi written
// into the caller's storage.
TEST(CategoricalMoments, LabelsReadInPlaceGiveTheCodesResult) {
    using PsiEntry = Result<Estimation> (*)(const LabelCodes&, const Eigen::Ref<const Eigen::MatrixXd>&,
                                            PsiStorage);
    const PsiEntry in_place[] = {research::estimate_available, estimate_ipw, research::estimate_gwet};
    constexpr int kMissing = -2147483647 - 1;
    std::mt19937 rng(99);
    const int n = 40;
    const int R = 4;
    const int K = 3;
    const Eigen::MatrixXi x = random_ratings(n, R, K, rng);
    Eigen::MatrixXi labels = x;
    for (Eigen::Index cell = 0; cell < x.size(); ++cell) {
        labels.data()[cell] = x.data()[cell] < 0 ? kMissing : 10 + 3 * x.data()[cell];
    }
    const std::vector<int> table = {0, -1, -1, 1, -1, -1, 2};
    LabelCodes codes;
    codes.labels = labels.data();
    codes.subjects = n;
    codes.raters = R;
    codes.missing = kMissing;
    codes.lowest = 10;
    codes.code = table.data();
    codes.table_size = static_cast<Eigen::Index>(table.size());
    const Eigen::MatrixXd W = Eigen::MatrixXd::Constant(K, K, 0.5) + 0.5 * identity(K);

    for (std::size_t k = 0; k < kMethods.size(); ++k) {
        const Estimation expected = value_of(kMethods[k].entry(x, W));
        Eigen::MatrixXd storage = Eigen::MatrixXd::Constant(n, kCategoricalCoefficients, -7.0);
        const Estimation e = value_of(in_place[k](codes, W, PsiStorage(storage.data(), n, 3)));
        EXPECT_EQ(e.estimates, expected.estimates) << kMethods[k].name;
        EXPECT_EQ(e.vcov, expected.vcov) << kMethods[k].name;
        EXPECT_EQ(storage, expected.psi) << kMethods[k].name;
        EXPECT_EQ(e.psi.size(), 0) << kMethods[k].name;

        // Storage of the wrong shape is refused before anything is written.
        Eigen::MatrixXd short_storage = Eigen::MatrixXd::Constant(n - 1, 3, -7.0);
        EXPECT_EQ(error_of(in_place[k](codes, W, PsiStorage(short_storage.data(), n - 1, 3))),
                  Error::dimension_mismatch);
        EXPECT_TRUE((short_storage.array() == -7.0).all());

        // A label in a hole of the table, or beyond it, is no category.
        for (const int stray : {11, 9, 17}) {
            Eigen::MatrixXi bad = labels;
            bad(5, 2) = stray;
            LabelCodes bad_codes = codes;
            bad_codes.labels = bad.data();
            EXPECT_EQ(error_of(in_place[k](bad_codes, W, PsiStorage(storage.data(), n, 3))),
                      Error::invalid_argument)
                << stray;
        }
    }
}

TEST(CategoricalMoments, ErrorsComeInCheckOrder) {
    struct Case {
        std::string name;
        Eigen::MatrixXi ratings;
        Eigen::MatrixXd weights;
        Error expected;
    };
    const Eigen::MatrixXd not_square = Eigen::MatrixXd::Ones(2, 3);
    const std::vector<Case> cases = {
        {"no subjects", Eigen::MatrixXi(0, 2), identity(2), Error::invalid_argument},
        {"one rater, before the weight shape", ratings_of(2, 1, {0, 1}), not_square,
         Error::invalid_argument},
        {"weight shape before codes", ratings_of(2, 2, {0, 7, -2, 1}), not_square,
         Error::dimension_mismatch},
        {"empty weights that are not square", ratings_of(2, 2, {0, 0, 0, 0}),
         Eigen::MatrixXd(0, 3), Error::dimension_mismatch},
        {"no categories", ratings_of(2, 2, {0, 0, 0, 0}), Eigen::MatrixXd(0, 0),
         Error::invalid_argument},
        {"code equal to K", ratings_of(2, 2, {0, 1, 2, -1}), identity(2), Error::invalid_argument},
        {"code -2", ratings_of(2, 2, {0, 1, -2, 1}), identity(2), Error::invalid_argument},
        {"code out of range before a missing rater", ratings_of(2, 2, {0, -1, 2, -1}), identity(2),
         Error::invalid_argument},
        {"all missing", Eigen::MatrixXi::Constant(3, 2, -1), identity(2), Error::invalid_argument},
        {"rater without ratings", ratings_of(3, 2, {0, -1, 1, -1, 1, -1}), identity(2),
         Error::not_identified},
        {"disjoint raters", ratings_of(4, 2, {0, -1, 1, -1, -1, 0, -1, 1}), identity(2),
         Error::not_identified},
        {"one pair never together", ratings_of(3, 3, {0, 1, -1, -1, 1, 0, 1, 0, -1}), identity(2),
         Error::not_identified},
    };
    for (const auto& c : cases) {
        for (const auto& m : kMethods) {
            EXPECT_EQ(error_of(m.entry(c.ratings, c.weights)), c.expected) << c.name << ", " << m.name;
        }
    }
}

TEST(CategoricalMoments, PerfectAgreementGivesOne) {
    const Eigen::MatrixXi x = ratings_of(4, 3, {0, 0, -1, 1, 1, 1, 2, -1, 2, -1, 0, 0});
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(x, identity(3)));
        EXPECT_TRUE(e.estimates.isOnes(1e-15)) << m.name << ": " << e.estimates.transpose();
    }
}

TEST(CategoricalMoments, OneCategoryInUseLeavesOnlyUniformChance) {
    const Eigen::MatrixXi x = ratings_of(4, 3, {1, 1, 1, 1, -1, 1, -1, 1, 1, 1, 1, -1});
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(x, identity(3)));
        EXPECT_TRUE(std::isnan(e.estimates[0])) << m.name;
        EXPECT_TRUE(std::isnan(e.estimates[1])) << m.name;
        EXPECT_EQ(e.estimates[2], 1.0) << m.name;
        for (int k = 0; k < 2; ++k) {
            EXPECT_TRUE((e.vcov.row(k).array() == 0.0).all()) << m.name << "\n" << e.vcov;
            EXPECT_TRUE((e.vcov.col(k).array() == 0.0).all()) << m.name << "\n" << e.vcov;
            EXPECT_TRUE((e.psi.col(k).array() == 0.0).all()) << m.name << "\n" << e.psi;
        }
        EXPECT_TRUE(e.vcov.allFinite() && e.psi.allFinite()) << m.name;
    }
}

TEST(CategoricalMoments, SingleCategoryGivesNoCoefficient) {
    const Eigen::MatrixXi x = ratings_of(3, 2, {0, 0, -1, 0, 0, -1});
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(x, identity(1)));
        EXPECT_TRUE(e.estimates.array().isNaN().all()) << m.name;
        EXPECT_TRUE((e.vcov.array() == 0.0).all()) << m.name;
        EXPECT_TRUE((e.psi.array() == 0.0).all()) << m.name;
    }
}

TEST(CategoricalMoments, SingleSubjectHasNoSamplingVariance) {
    // Do = 2/3, De_r = 2/3, De_p = 4/9, De_u = 1/2.
    const Eigen::MatrixXi x = ratings_of(1, 3, {0, 1, 1});
    for (const auto& m : kMethods) {
        const Estimation e = value_of(m.entry(x, identity(2)));
        EXPECT_NEAR(e.estimates[0], 0.0, 1e-15) << m.name;
        EXPECT_NEAR(e.estimates[1], -0.5, 1e-15) << m.name;
        EXPECT_NEAR(e.estimates[2], -1.0 / 3.0, 1e-15) << m.name;
        EXPECT_TRUE(e.vcov.isZero(0.0)) << m.name;
        ASSERT_EQ(e.psi.rows(), 1);
        EXPECT_TRUE(e.psi.isZero(0.0)) << m.name;
    }
}

}  // namespace
}  // namespace zentroval
