#include "moment/categorical_moments.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "loss/agreement_weights.h"
#include "moment/delete_one.h"
#include "moment/delta_method.h"
#include "moment/inverse_weights.h"

namespace zentroval {
namespace {

using detail::Reweighting;

// Shapes are refused before anything is allocated; the codes are judged by
// the first pass over the ratings.
template <class Codes>
Check require_valid_shape(const Codes& ratings, const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    if (ratings.rows() < 1 || ratings.cols() < 2) {
        return Error::invalid_argument;
    }
    if (weights.rows() != weights.cols()) {
        return Error::dimension_mismatch;
    }
    if (weights.rows() < 1) {
        return Error::invalid_argument;
    }
    return std::nullopt;
}

// Subjects are taken this many at a time: their presence is kept as bits,
// one word per rater for every 64 subjects, or as a 0/1 matrix.
constexpr int kPresenceBlock = 256;
constexpr int kPresenceWords = kPresenceBlock / 64;

// After the first pass has judged every code, presence alone is read; for
// labels that is one comparison with the missing label, no lookup.
bool rating_present(const LabelCodes& codes, Eigen::Index i, Eigen::Index r) {
    return codes.labels[i + r * codes.subjects] != codes.missing;
}

template <class Codes>
bool rating_present(const Codes& codes, Eigen::Index i, Eigen::Index r) {
    return codes(i, r) >= 0;
}

// Row r of the result: the sum of the rows of `masses` strictly before r
// (forward) or strictly after r (backward).
Eigen::MatrixXd exclusive_running_sums(const Eigen::Ref<const Eigen::MatrixXd>& masses,
                                       bool backward) {
    const Eigen::Index rows = masses.rows();
    Eigen::MatrixXd sums(rows, masses.cols());
    Eigen::RowVectorXd running = Eigen::RowVectorXd::Zero(masses.cols());
    for (Eigen::Index step = 0; step < rows; ++step) {
        const Eigen::Index r = backward ? rows - 1 - step : step;
        sums.row(r) = running;
        running += masses.row(r);
    }
    return sums;
}

// What one rating of rater r in category c adds to the rater-specific and
// pooled chance sums, given the raters' weighted category masses B (rater by
// category) and their totals b. The lower-numbered rater's rating sits on
// the first subject of a pair, so a rating meets the later raters' masses as
// the first subject and the earlier raters' masses as the second.
struct RatingChance {
    Eigen::MatrixXd first;          // (r, c): sum_k D(c, k) over later raters' masses
    Eigen::MatrixXd second;         // (r, c): sum_k D(k, c) over earlier raters' masses
    Eigen::VectorXd first_weight;   // (r): later raters' total mass
    Eigen::VectorXd second_weight;  // (r): earlier raters' total mass
    Eigen::VectorXd pooled_first;   // (c): sum_k D(c, k) t_k
    Eigen::VectorXd pooled_second;  // (c): sum_k t_k D(k, c)
};

RatingChance rating_chance(const Eigen::Ref<const Eigen::MatrixXd>& B,
                           const Eigen::Ref<const Eigen::VectorXd>& b,
                           const Eigen::Ref<const Eigen::MatrixXd>& D) {
    const Eigen::VectorXd t = B.colwise().sum().transpose();
    RatingChance chance;
    chance.first = exclusive_running_sums(B, true) * D.transpose();
    chance.second = exclusive_running_sums(B, false) * D;
    chance.first_weight = exclusive_running_sums(b, true);
    chance.second_weight = exclusive_running_sums(b, false);
    chance.pooled_first = D * t;
    chance.pooled_second = D.transpose() * t;
    return chance;
}

// A subject's response pattern reads its ratings as the digits of a number
// in base K + 1, rater 0 lowest: 0 for a missing rating, 1 + c for category
// c. Its part in every moment, and so its psi row, depends on its pattern
// alone; when the patterns are few beside the subjects, the subjects are
// counted by pattern and each pattern met is worked out once.
constexpr std::int64_t kMaxPatterns = std::int64_t{1} << 15;
constexpr std::int64_t kSubjectsPerPattern = 8;

// (K + 1)^R, when it is at most kMaxPatterns.
std::optional<int> pattern_space(Eigen::Index R, Eigen::Index K) {
    if (R < 1 || K < 1) {
        return std::nullopt;
    }
    std::int64_t patterns = 1;
    for (Eigen::Index r = 0; r < R; ++r) {
        patterns *= static_cast<std::int64_t>(K) + 1;
        if (patterns > kMaxPatterns) {
            return std::nullopt;
        }
    }
    return static_cast<int>(patterns);
}

// Label tables up to this long are turned into a table of pattern digits.
constexpr Eigen::Index kDigitTableLimit = Eigen::Index{1} << 16;

// Reads the ratings as pattern digits (0 missing, 1 + c for category c, -1
// for any other code) a block of subjects at a time. Labels read in place go
// through a table of digits (its last entry taking every label outside the
// table) without a branch, as missing ratings come at random.
template <class Codes>
class DigitReader {
public:
    DigitReader(const Codes& ratings, int K) : ratings_(ratings), K_(K) {
        if constexpr (std::is_same_v<Codes, LabelCodes>) {
            if (ratings.table_size <= kDigitTableLimit) {
                digits_.assign(static_cast<std::size_t>(ratings.table_size) + 1, -1);
                for (Eigen::Index k = 0; k < ratings.table_size; ++k) {
                    const int c = ratings.code[k];
                    digits_[static_cast<std::size_t>(k)] = c >= 0 && c < K ? c + 1 : -1;
                }
            }
        }
    }

    // The pattern of each subject of a block; false when some code is
    // neither missing nor a category (the block's patterns are then void).
    bool read(int first, int rows, int* pattern) const {
        std::fill(pattern, pattern + rows, 0);
        bool valid = true;
        int place = 1;
        for (int r = 0; r < static_cast<int>(ratings_.cols()); ++r) {
            valid &= each_digit(first, rows, r, [&](int k, int d) { pattern[k] += d * place; });
            place *= K_ + 1;
        }
        return valid;
    }

    // Rater r's digits for a block of subjects, -1 for an invalid code.
    void read(int first, int rows, int r, int* digit) const {
        each_digit(first, rows, r, [&](int k, int d) { digit[k] = d; });
    }

private:
    // Hands each digit of rater r in the block to `take`; false when some
    // code is invalid (digit -1, which sets the sign bit of `invalid`).
    template <class Take>
    bool each_digit(int first, int rows, int r, Take take) const {
        if constexpr (std::is_same_v<Codes, LabelCodes>) {
            if (!digits_.empty()) {
                const int* label = ratings_.labels + first + static_cast<std::ptrdiff_t>(r) * ratings_.subjects;
                const int missing = ratings_.missing;
                const std::int64_t lowest = ratings_.lowest;
                const int* digit = digits_.data();
                const auto spare = static_cast<std::uint64_t>(digits_.size() - 1);
                int invalid = 0;
                for (int k = 0; k < rows; ++k) {
                    const int x = label[k];
                    const auto offset = static_cast<std::uint64_t>(x - lowest);
                    const int present = -static_cast<int>(x != missing);
                    const int d = digit[std::min(offset, spare)] & present;
                    invalid |= d;
                    take(k, d);
                }
                return invalid >= 0;
            }
        }
        int invalid = 0;
        for (int k = 0; k < rows; ++k) {
            const int c = ratings_(first + k, r);
            const int d = c >= -1 && c < K_ ? c + 1 : -1;
            invalid |= d;
            take(k, d);
        }
        return invalid >= 0;
    }

    const Codes& ratings_;
    int K_;
    std::vector<int> digits_;
};

// What the first pass gathers: a tally per rater of its codes (row 0
// invalid codes, that is below -1 or from K up, row 1 missing ratings,
// row 2 + c category c) and how many subjects each pair of raters shares
// (the first pass fills the upper triangle); the diagonal holds each
// rater's count.
struct RatingCounts {
    Eigen::MatrixXi tally;
    Eigen::MatrixXi pair_counts;
};

// Rater by rater over blocks of subjects, keeping the block's presence bits,
// whose pairwise common bits count the subjects two raters share.
template <class Codes>
RatingCounts count_by_subject(const Codes& ratings, const DigitReader<Codes>& reader, int K) {
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    RatingCounts counts{Eigen::MatrixXi::Zero(K + 2, R), Eigen::MatrixXi::Zero(R, R)};
    std::vector<std::uint64_t> bits(static_cast<std::size_t>(R) * kPresenceWords);
    int digit[kPresenceBlock];
    for (int first = 0; first < n; first += kPresenceBlock) {
        poll_interrupt(static_cast<std::uint64_t>(kPresenceBlock) * static_cast<std::uint64_t>(R * R));
        const int rows = std::min(kPresenceBlock, n - first);
        std::fill(bits.begin(), bits.end(), 0);
        for (int r = 0; r < R; ++r) {
            reader.read(first, rows, r, digit);
            // Tally row digit + 1: invalid, missing, then the categories.
            int* codes_of_rater = counts.tally.col(r).data();
            std::uint64_t* word = bits.data() + static_cast<std::size_t>(r) * kPresenceWords;
            for (int k = 0; k < rows; ++k) {
                ++codes_of_rater[digit[k] + 1];
                word[k / 64] |= static_cast<std::uint64_t>(digit[k] > 0) << (k % 64);
            }
        }
        for (int r = 0; r < R; ++r) {
            const std::uint64_t* own = bits.data() + static_cast<std::size_t>(r) * kPresenceWords;
            for (int s = r; s < R; ++s) {
                const std::uint64_t* other = bits.data() + static_cast<std::size_t>(s) * kPresenceWords;
                int shared = 0;
                for (int e = 0; e < kPresenceWords; ++e) {
                    shared += __builtin_popcountll(own[e] & other[e]);
                }
                counts.pair_counts(r, s) += shared;
            }
        }
    }
    return counts;
}

// How many subjects show each pattern; nullopt at the first invalid code.
template <class Codes>
std::optional<std::vector<int>> count_patterns(const Codes& ratings, const DigitReader<Codes>& reader,
                                               int patterns) {
    const int n = static_cast<int>(ratings.rows());
    const auto R = static_cast<std::uint64_t>(ratings.cols());
    std::vector<int> frequency(static_cast<std::size_t>(patterns), 0);
    int pattern[kPresenceBlock];
    for (int first = 0; first < n; first += kPresenceBlock) {
        poll_interrupt(static_cast<std::uint64_t>(kPresenceBlock) * R);
        const int rows = std::min(kPresenceBlock, n - first);
        if (!reader.read(first, rows, pattern)) {
            return std::nullopt;
        }
        for (int k = 0; k < rows; ++k) {
            ++frequency[static_cast<std::size_t>(pattern[k])];
        }
    }
    return frequency;
}

// The present raters of a pattern, ascending, and their categories; returns
// how many there are.
std::size_t decode_pattern(int pattern, int R, int K, int* raters, int* codes) {
    std::size_t count = 0;
    for (int r = 0; r < R; ++r) {
        const int digit = pattern % (K + 1);
        pattern /= K + 1;
        raters[count] = r;
        codes[count] = digit - 1;
        count += digit > 0 ? 1u : 0u;
    }
    return count;
}

RatingCounts counts_from_patterns(const std::vector<int>& frequency, int R, int K) {
    RatingCounts counts{Eigen::MatrixXi::Zero(K + 2, R), Eigen::MatrixXi::Zero(R, R)};
    std::vector<int> raters(static_cast<std::size_t>(R));
    std::vector<int> codes(static_cast<std::size_t>(R));
    for (std::size_t p = 0; p < frequency.size(); ++p) {
        const int subjects = frequency[p];
        if (subjects == 0) {
            continue;
        }
        const int pattern = static_cast<int>(p);
        const std::size_t count = decode_pattern(pattern, R, K, raters.data(), codes.data());
        counts.tally.row(1) += Eigen::RowVectorXi::Constant(R, subjects);
        for (std::size_t e = 0; e < count; ++e) {
            counts.tally(1, raters[e]) -= subjects;
            counts.tally(codes[e] + 2, raters[e]) += subjects;
            for (std::size_t f = e; f < count; ++f) {
                counts.pair_counts(raters[e], raters[f]) += subjects;
            }
        }
    }
    return counts;
}

// What the rating counts fix before any subject's observed loss is known.
struct ChanceModel {
    Eigen::VectorXd w;  // rater weights
    Eigen::MatrixXd v;  // rater pair weights
    Eigen::MatrixXd D_transposed;
    // What one rating of rater r in category c adds to a subject's chance
    // sums as first and as second member of a subject pair together.
    Eigen::MatrixXd specific;
    Eigen::VectorXd specific_weight;
    Eigen::MatrixXd pooled;
    detail::Moments m;  // the observed loss m[0] waits for the subjects
    detail::DisagreementGradient chance_gradient;
    double S = 0.0;     // total rater mass
    double De_u = 0.0;  // disagreement under uniform chance
    double nd = 0.0;
};

Result<ChanceModel> chance_model(const RatingCounts& counts, const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                 int n, Reweighting mode) {
    using namespace detail::slots;
    const int R = static_cast<int>(counts.pair_counts.rows());
    const int K = static_cast<int>(weights.rows());
    const Eigen::MatrixXi& pair_counts = counts.pair_counts;
    const Eigen::MatrixXi C = counts.tally.bottomRows(K).transpose();
    const Eigen::VectorXi rater_counts = C.rowwise().sum();
    detail::InverseWeights inverse;
    if (const Check failed =
            take_value(detail::inverse_weights_from_counts(rater_counts, pair_counts, n, mode), inverse)) {
        return *failed;
    }
    ChanceModel model;
    model.w = std::move(inverse.rater);
    model.v = std::move(inverse.pair);
    const Eigen::VectorXd& w = model.w;
    const Eigen::MatrixXd D = loss::disagreement_matrix(weights);
    model.D_transposed = D.transpose();

    const Eigen::MatrixXd B = w.asDiagonal() * C.cast<double>();
    const Eigen::VectorXd b = w.cwiseProduct(rater_counts.cast<double>());
    double den_total = 0.0;
    for (int r = 0; r < R; ++r) {
        for (int s = r + 1; s < R; ++s) {
            den_total += model.v(r, s) * static_cast<double>(pair_counts(r, s));
        }
    }
    model.nd = static_cast<double>(n);
    const double n2 = model.nd * model.nd;

    // Per-subject category masses enter the chance sums only through the
    // family's chance terms; t is the column sums of the per-rater masses.
    const Eigen::VectorXd t = B.colwise().sum().transpose();
    model.S = b.sum();
    const RatingChance terms = rating_chance(B, b, D);
    model.m << 0.0, den_total / model.nd,
        (B.array() * terms.first.array()).sum() / n2, b.dot(terms.first_weight) / n2,
        t.dot(terms.pooled_first) / n2,
        model.S * model.S / n2;
    model.chance_gradient = detail::disagreement_gradient(model.m);
    model.specific = w.asDiagonal() * (terms.first + terms.second);
    model.specific_weight = w.cwiseProduct(terms.first_weight + terms.second_weight);
    model.pooled = w * (terms.pooled_first + terms.pooled_second).transpose();
    const double Kd = static_cast<double>(K);
    model.De_u = D.sum() / (Kd * Kd);
    return model;
}

// A subject's observed loss over its co-rated rater pairs, and its
// rater-specific and pooled chance influence before the Jacobian, from its
// present raters (ascending) and their categories.
struct Contribution {
    double observed = 0.0;
    double specific = 0.0;
    double pooled = 0.0;
};

Contribution contribution(const ChanceModel& model, const int* raters, const int* codes, std::size_t count) {
    using namespace detail::slots;
    double specific_loss = 0.0;
    double specific_weight = 0.0;
    double pooled_loss = 0.0;
    double pooled_weight = 0.0;
    Contribution part;
    for (std::size_t e = 0; e < count; ++e) {
        const int r = raters[e];
        const int c = codes[e];
        specific_loss += model.specific(r, c);
        specific_weight += model.specific_weight[r];
        pooled_loss += model.pooled(r, c);
        pooled_weight += model.w[r];
        const double* pair_weight = model.v.col(r).data();
        const double* loss = model.D_transposed.col(c).data();
        for (std::size_t f = e + 1; f < count; ++f) {
            part.observed += pair_weight[raters[f]] * loss[codes[f]];
        }
    }
    const auto& g = model.chance_gradient;
    const auto& m = model.m;
    const double nd = model.nd;
    part.specific = g(kSpecificChance, kSpecificLoss) * (specific_loss / nd - 2.0 * m[kSpecificLoss]) +
                    g(kSpecificChance, kSpecificWeight) * (specific_weight / nd - 2.0 * m[kSpecificWeight]);
    part.pooled = g(kPooledChance, kPooledLoss) * (pooled_loss / nd - 2.0 * m[kPooledLoss]) +
                  g(kPooledChance, kPooledWeight) * 2.0 * (pooled_weight * model.S / nd - m[kPooledWeight]);
    return part;
}

// The coefficients and the disagreements' gradient, once the subjects'
// observed losses have been summed.
struct Coefficients {
    detail::Kappas kappas;
    detail::DisagreementGradient gradient;
};

Coefficients coefficients(ChanceModel& model, double observed_total) {
    model.m[detail::slots::kObservedLoss] = observed_total / model.nd;
    return {detail::chance_corrected(detail::disagreements(model.m), model.De_u),
            detail::disagreement_gradient(model.m)};
}

// Psi subject by subject. The second pass visits each subject's rater pairs
// once for its observed loss and stores, per subject, that loss and its two
// chance influences in psi. Their mean fixes the observed moment and with it
// the coefficients' derivatives, so the third pass only adds the subject's
// observed weight, which its rating presence alone determines.
template <class Codes>
Estimation psi_by_subject(const Codes& ratings, const DigitReader<Codes>& reader, ChanceModel& model,
                          PsiStorage psi) {
    using namespace detail::slots;
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());

    // A block's digits are read rater by rater; a subject's present ratings
    // are then gathered so that the pair loop meets no missing rating.
    std::vector<int> digits(static_cast<std::size_t>(R) * kPresenceBlock);
    std::vector<int> raters(static_cast<std::size_t>(R));
    std::vector<int> codes(static_cast<std::size_t>(R));
    double num_total = 0.0;
    for (int first = 0; first < n; first += kPresenceBlock) {
        const int rows = std::min(kPresenceBlock, n - first);
        for (int r = 0; r < R; ++r) {
            reader.read(first, rows, r, digits.data() + static_cast<std::size_t>(r) * kPresenceBlock);
        }
        for (int k = 0; k < rows; ++k) {
            poll_interrupt(static_cast<std::uint64_t>(R * R));
            std::size_t count = 0;
            for (int r = 0; r < R; ++r) {
                const int d = digits[static_cast<std::size_t>(r) * kPresenceBlock + static_cast<std::size_t>(k)];
                raters[count] = r;
                codes[count] = d - 1;
                count += d > 0 ? 1u : 0u;
            }
            const Contribution part = contribution(model, raters.data(), codes.data(), count);
            const int i = first + k;
            num_total += part.observed;
            psi(i, kObserved) = part.observed;
            psi(i, kSpecificChance) = part.specific;
            psi(i, kPooledChance) = part.pooled;
        }
    }
    Coefficients found = coefficients(model, num_total);
    const detail::DisagreementGradient& gradient = found.gradient;
    const detail::Moments& m = model.m;

    // Third pass: a subject's observed weight is half its presence row times
    // the pair weights (diagonal cleared) times that row; a block of psi rows
    // is then mapped through the Jacobian at once.
    Eigen::MatrixXd off_diagonal = model.v;
    off_diagonal.diagonal().setZero();
    Eigen::MatrixXd present(kPresenceBlock, R);
    Eigen::MatrixXd spread(kPresenceBlock, R);
    Eigen::MatrixXd influence(kPresenceBlock, kCategoricalCoefficients);
    for (int first = 0; first < n; first += kPresenceBlock) {
        poll_interrupt(static_cast<std::uint64_t>(kPresenceBlock) * static_cast<std::uint64_t>(R * R));
        const int rows = std::min(kPresenceBlock, n - first);
        for (int r = 0; r < R; ++r) {
            for (int k = 0; k < rows; ++k) {
                present(k, r) = rating_present(ratings, first + k, r) ? 1.0 : 0.0;
            }
        }
        spread.topRows(rows).noalias() = present.topRows(rows) * off_diagonal;
        auto block = psi.middleRows(first, rows);
        auto moments = influence.topRows(rows);
        moments.col(kObserved) =
            gradient(kObserved, kObservedLoss) * (block.col(kObserved).array() - m[kObservedLoss]) +
            gradient(kObserved, kObservedWeight) *
                (0.5 * spread.topRows(rows).cwiseProduct(present.topRows(rows)).rowwise().sum().array() -
                 m[kObservedWeight]);
        moments.col(kSpecificChance) = block.col(kSpecificChance);
        moments.col(kPooledChance) = block.col(kPooledChance);
        block.noalias() = moments * found.kappas.jacobian.transpose();
    }
    return detail::estimation_from_stored_psi(std::move(found.kappas.estimates), psi);
}

// Psi by pattern: a table of psi rows by pattern, filled for the patterns
// met, gives the covariance as a weighted sum over patterns and each
// subject's psi row by lookup.
template <class Codes>
Estimation psi_by_pattern(const Codes& ratings, const DigitReader<Codes>& reader, ChanceModel& model,
                          const std::vector<int>& frequency, PsiStorage psi) {
    using namespace detail::slots;
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    const int K = static_cast<int>(model.D_transposed.rows());
    const auto patterns = static_cast<Eigen::Index>(frequency.size());

    // Columns: observed loss, the two chance influences, observed weight;
    // the first three become the psi row.
    Eigen::MatrixXd table(patterns, kCategoricalCoefficients + 1);
    std::vector<int> raters(static_cast<std::size_t>(R));
    std::vector<int> codes(static_cast<std::size_t>(R));
    double num_total = 0.0;
    for (Eigen::Index p = 0; p < patterns; ++p) {
        const int subjects = frequency[static_cast<std::size_t>(p)];
        if (subjects == 0) {
            continue;
        }
        poll_interrupt(static_cast<std::uint64_t>(R * R));
        const std::size_t count = decode_pattern(static_cast<int>(p), R, K, raters.data(), codes.data());
        const Contribution part = contribution(model, raters.data(), codes.data(), count);
        double observed_weight = 0.0;
        for (std::size_t e = 0; e < count; ++e) {
            for (std::size_t f = e + 1; f < count; ++f) {
                observed_weight += model.v(raters[e], raters[f]);
            }
        }
        table.row(p) << part.observed, part.specific, part.pooled, observed_weight;
        num_total += static_cast<double>(subjects) * part.observed;
    }
    Coefficients found = coefficients(model, num_total);
    const detail::DisagreementGradient& gradient = found.gradient;
    const detail::Moments& m = model.m;

    Eigen::Matrix3d vcov = Eigen::Matrix3d::Zero();
    for (Eigen::Index p = 0; p < patterns; ++p) {
        const int subjects = frequency[static_cast<std::size_t>(p)];
        if (subjects == 0) {
            continue;
        }
        const Eigen::Vector3d moments(
            gradient(kObserved, kObservedLoss) * (table(p, kObserved) - m[kObservedLoss]) +
                gradient(kObserved, kObservedWeight) * (table(p, 3) - m[kObservedWeight]),
            table(p, kSpecificChance), table(p, kPooledChance));
        const Eigen::Vector3d row = found.kappas.jacobian * moments;
        table.row(p).head<kCategoricalCoefficients>() = row.transpose();
        for (int a = 0; a < kCategoricalCoefficients; ++a) {
            for (int c = 0; c <= a; ++c) {
                vcov(a, c) += static_cast<double>(subjects) * (row[a] * row[c]);
            }
        }
    }
    vcov.triangularView<Eigen::StrictlyUpper>() = vcov.transpose();

    int pattern[kPresenceBlock];
    for (int first = 0; first < n; first += kPresenceBlock) {
        poll_interrupt(static_cast<std::uint64_t>(kPresenceBlock) * static_cast<std::uint64_t>(R));
        const int rows = std::min(kPresenceBlock, n - first);
        reader.read(first, rows, pattern);
        for (int j = 0; j < kCategoricalCoefficients; ++j) {
            const double* value = table.col(j).data();
            double* out = psi.col(j).data() + first;
            for (int k = 0; k < rows; ++k) {
                out[k] = value[pattern[k]];
            }
        }
    }
    Estimation result;
    result.estimates = std::move(found.kappas.estimates);
    result.vcov = vcov / (model.nd * model.nd);
    return result;
}

// Codes: the ratings as codes (i, r), -1 missing, with rows() and cols().
// Psi goes into `storage` when given.
//
// A first pass gathers rater-by-category counts and rater-pair co-rating
// counts, all that the weights and the chance moments need; psi then comes
// subject by subject or, with few patterns, by pattern.
template <class Codes>
Result<Estimation> estimate_categorical_weighted(const Codes& ratings,
                                                 const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                 Reweighting mode,
                                                 std::optional<PsiStorage> storage = std::nullopt,
                                                 detail::CategoricalRoute route = detail::CategoricalRoute::automatic) {
    using detail::CategoricalRoute;
    if (const Check bad = require_valid_shape(ratings, weights)) {
        return *bad;
    }
    const int n = static_cast<int>(ratings.rows());
    const int R = static_cast<int>(ratings.cols());
    const int K = static_cast<int>(weights.rows());

    std::optional<int> patterns;
    if (route == CategoricalRoute::patterns) {
        patterns = pattern_space(R, K);
        if (!patterns) {
            return Error::invalid_argument;
        }
    } else if (route == CategoricalRoute::automatic) {
        patterns = detail::categorical_pattern_count(n, R, K);
    }
    const DigitReader<Codes> reader(ratings, K);
    std::vector<int> frequency;
    RatingCounts counts;
    if (patterns) {
        std::optional<std::vector<int>> found = count_patterns(ratings, reader, *patterns);
        if (!found) {
            return Error::invalid_argument;
        }
        frequency = std::move(*found);
        counts = counts_from_patterns(frequency, R, K);
    } else {
        counts = count_by_subject(ratings, reader, K);
    }
    if ((counts.tally.row(0).array() > 0).any() || counts.tally.bottomRows(K).sum() == 0) {
        return Error::invalid_argument;
    }
    counts.pair_counts.triangularView<Eigen::StrictlyLower>() = counts.pair_counts.transpose();
    if (!detail::psi_fits(storage, n, kCategoricalCoefficients)) {
        return Error::dimension_mismatch;
    }
    // Every rater, and every pair of raters, must have rated some subject together.
    if ((counts.pair_counts.array() == 0).any()) {
        return Error::not_identified;
    }
    ChanceModel model;
    if (const Check failed = take_value(chance_model(counts, weights, n, mode), model)) {
        return *failed;
    }

    detail::PsiOutput out(storage, n, kCategoricalCoefficients);
    return out.finish(patterns ? psi_by_pattern(ratings, reader, model, frequency, out.storage())
                               : psi_by_subject(ratings, reader, model, out.storage()));
}

}  // namespace

Result<Estimation> estimate_ipw(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::ipw);
}

Result<Estimation> estimate_ipw(const LabelCodes& ratings,
                                const Eigen::Ref<const Eigen::MatrixXd>& weights, PsiStorage psi) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::ipw, psi);
}

namespace {

// Codes: complete ratings as codes (i, r), with rows() and cols().
template <class Codes>
Result<KappaDeleteOneEstimation> delete_one_from_codes(const Codes& codes,
                                                       const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                                       DeleteOneStorage out) {
    const Eigen::Index n = codes.rows();
    const Eigen::Index R = codes.cols();
    if (n < 3 || R < 2) {
        return Error::invalid_argument;
    }
    Eigen::MatrixXd L;
    if (const Check failed = take_value(detail::make_loss_matrix(weights), L)) {
        return *failed;
    }
    const Eigen::MatrixXd L_transposed = L.transpose();
    const Eigen::Index K = L.rows();

    // First pass: rater-by-category counts, which fix every chance total.
    // Every code must be a category; a missing rating is none.
    Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(R, K);
    for (Eigen::Index r = 0; r < R; ++r) {
        for (Eigen::Index i = 0; i < n; ++i) {
            const int c = codes(i, r);
            if (c < 0 || c >= K) {
                return Error::invalid_argument;
            }
            Q(r, c) += 1.0;
        }
    }
    if (!detail::fits(out, n, kCodeDeleteOneCoefficients)) {
        return Error::dimension_mismatch;
    }
    const double nd = static_cast<double>(n);
    const RatingChance terms = rating_chance(Q, Eigen::VectorXd::Constant(R, nd), L);
    const double pair_total = (Q.array() * terms.first.array()).sum();
    const double pool_total = Q.colwise().sum().dot(terms.pooled_first);
    // What a rating of rater r in category c adds to its subject's chance
    // sums as first and as second member of a subject pair together.
    const Eigen::MatrixXd pair_share = terms.first + terms.second;
    const Eigen::VectorXd pool_share = terms.pooled_first + terms.pooled_second;

    const double pairs = detail::rater_pairs(R);
    const double Rd = static_cast<double>(R);
    const double Kd = static_cast<double>(K);
    Eigen::VectorXd chance(3);
    chance << pair_total / (pairs * nd * nd), pool_total / ((nd * Rd) * (nd * Rd)), L.sum() / (Kd * Kd);

    // Second pass. Removing subject i takes its chance sums as first and as
    // second member of a subject pair out of the totals, and its pair with
    // itself back in: the loss over its rater pairs r < s (within) and over
    // all ordered pairs of its ratings, a rating with itself included (self).
    // `ahead` holds the rows of L of the ratings met so far, so each rating
    // costs O(K).
    const double kept = nd - 1.0;
    auto& chance_without = out.chance_leave_one_out;
    chance_without.col(2).setConstant(chance[2]);
    Eigen::VectorXd ahead(K);
    for (Eigen::Index i = 0; i < n; ++i) {
        ahead.setZero();
        double within = 0.0;
        double pair_sums = 0.0;
        double pool_sums = 0.0;
        for (Eigen::Index r = 0; r < R; ++r) {
            const int c = codes(i, r);
            within += ahead[c];
            ahead += L_transposed.col(c);
            pair_sums += pair_share(r, c);
            pool_sums += pool_share[c];
        }
        double self = 0.0;
        for (Eigen::Index r = 0; r < R; ++r) {
            self += ahead[codes(i, r)];
        }
        chance_without(i, 0) = (pair_total - pair_sums + within) / (pairs * kept * kept);
        chance_without(i, 1) = (pool_total - pool_sums + self) / ((kept * Rd) * (kept * Rd));
        out.item_disagreement[i] = within / pairs;
    }
    const double observed = detail::write_mean_replicates(out);
    return detail::delete_one_record(observed, std::move(chance),
                                     detail::within_unit_range(L.minCoeff(), L.maxCoeff()));
}

}  // namespace

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights,
    DeleteOneStorage storage) {
    return delete_one_from_codes(codes, weights, storage);
}

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const Eigen::Ref<const Eigen::MatrixXi>& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return detail::with_owned_storage(codes.rows(), kCodeDeleteOneCoefficients,
                                      [&](DeleteOneStorage storage) { return delete_one_from_codes(codes, weights, storage); });
}

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const LabelCodes& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights, DeleteOneStorage storage) {
    return delete_one_from_codes(codes, weights, storage);
}

Result<KappaDeleteOneEstimation> delete_one_kappa_complete(
    const LabelCodes& codes, const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return detail::with_owned_storage(codes.rows(), kCodeDeleteOneCoefficients,
                                      [&](DeleteOneStorage storage) { return delete_one_from_codes(codes, weights, storage); });
}

namespace detail {

std::optional<int> categorical_pattern_count(Eigen::Index n, Eigen::Index R, Eigen::Index K) {
    const std::optional<int> patterns = pattern_space(R, K);
    if (!patterns || static_cast<std::int64_t>(*patterns) * kSubjectsPerPattern > static_cast<std::int64_t>(n)) {
        return std::nullopt;
    }
    return patterns;
}

Result<Estimation> estimate_categorical(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                        const Eigen::Ref<const Eigen::MatrixXd>& weights, Reweighting mode,
                                        CategoricalRoute route) {
    return estimate_categorical_weighted(ratings, weights, mode, std::nullopt, route);
}

Eigen::Vector3d compute_chance_from_rater_counts(const Eigen::Ref<const Eigen::MatrixXd>& counts,
                                                 const Eigen::Ref<const Eigen::MatrixXd>& loss,
                                                 int subjects) {
    const double n = static_cast<double>(subjects);
    const double R = static_cast<double>(counts.rows());
    const double K = static_cast<double>(loss.rows());
    const RatingChance terms = rating_chance(counts, counts.rowwise().sum(), loss);
    const Eigen::VectorXd totals = counts.colwise().sum().transpose();
    return {counts.cwiseProduct(terms.first).sum() / (rater_pairs(counts.rows()) * n * n),
            totals.dot(terms.pooled_first) / ((n * R) * (n * R)), loss.sum() / (K * K)};
}

}  // namespace detail

namespace research {

Result<Estimation> estimate_available(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                      const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::none);
}

Result<Estimation> estimate_available(const LabelCodes& ratings,
                                      const Eigen::Ref<const Eigen::MatrixXd>& weights, PsiStorage psi) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::none, psi);
}

Result<Estimation> estimate_gwet(const Eigen::Ref<const Eigen::MatrixXi>& ratings,
                                 const Eigen::Ref<const Eigen::MatrixXd>& weights) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::gwet);
}

Result<Estimation> estimate_gwet(const LabelCodes& ratings,
                                 const Eigen::Ref<const Eigen::MatrixXd>& weights, PsiStorage psi) {
    return estimate_categorical_weighted(ratings, weights, Reweighting::gwet, psi);
}

}  // namespace research
}  // namespace zentroval
