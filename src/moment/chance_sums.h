#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/interrupt.h"
#include "loss/pair_route.h"
#include "moment/kernel_moments.h"

namespace zentroval::detail {

// The four V-statistics behind the two chance disagreements of a loss over
// all ordered subject pairs: rater-specific (the first subject carries the
// lower-numbered rater) and pooled (every ordered rater pair, a rater with
// itself included), each as a loss sum and a weight sum.
struct ChanceMoments {
    KernelMoments specific_loss;
    KernelMoments specific_weight;
    KernelMoments pooled_loss;
    KernelMoments pooled_weight;

    explicit ChanceMoments(int n);
};

// Subjects by raters; a value is present exactly when it is finite. Vector
// ratings pass one component at a time through a strided view.
using RatingBlock = Eigen::Ref<const Eigen::MatrixXd>;

// NaN, +inf and -inf all mark a missing rating.
inline bool is_present(double x) { return std::abs(x) <= std::numeric_limits<double>::max(); }

// Present ratings per rater of a block.
Eigen::VectorXd rating_counts(const RatingBlock& block);

// The weight sums of the chance statistics read per rater, from the raters'
// weights and their counts of present ratings: a rating of rater a meets the
// weighted rating mass later[a] of the later raters as the first subject of
// a rater-specific pair, earlier[a] of the earlier raters as the second, and
// `all` in the pooled statistic, so that its subject's rater-specific row
// plus column gains paired[a] = weight * (later[a] + earlier[a]).
struct RaterMass {
    Eigen::VectorXd later;
    Eigen::VectorXd earlier;
    Eigen::VectorXd paired;
    double all = 0.0;
    double specific_total = 0.0;  // of the rater-specific weight statistic; the pooled one's is all^2
};

RaterMass rater_mass(const Eigen::VectorXd& rater_weights, const Eigen::VectorXd& counts);

// Every term of a block is multiplied by `scale` (a component weight); the
// weight of a pair of ratings is the product of their raters' weights.
void add_weight_sums(const RatingBlock& block, const Eigen::VectorXd& rater_weights, double scale,
                     ChanceMoments& moments);

// The loss sums for the loss form((x - y) / (2 half_unit)), the mismatch form
// on the ratings themselves, or none for the tied form, kept per subject in
// compact form: specific[i] gains the row plus the column of subject i in the
// rater-specific statistic, pooled[i] its row in the pooled one (equal to
// its column); returned are the two totals. The unit is passed halved so
// that the range of any finite ratings has one. The sums are formed from
// standardized ratings, free of the ratings' unit and offset. Nothing per
// rating or per subject is allocated beyond the sort.
struct SubjectLossTotals {
    double specific = 0.0;
    double pooled = 0.0;
};

// Ratings held sorted at a time, unless one bucket holds more: 8 MiB of
// records. Every chunk reads the whole block once more, so that smaller
// chunks trade the time of those reads for memory.
inline constexpr std::size_t kSortChunk = std::size_t{1} << 19;

// Every term is multiplied by `scale` (a component weight), and at most
// `chunk` ratings (or one crowded bucket of them) are held sorted at a time;
// every sum comes out the same whatever the chunk.
SubjectLossTotals add_loss_sums_by_subject(const RatingBlock& block, const Eigen::VectorXd& rater_weights,
                                           double scale, loss::PairRoute form, double half_unit,
                                           Eigen::Ref<Eigen::VectorXd> specific, Eigen::Ref<Eigen::VectorXd> pooled,
                                           std::size_t chunk = kSortChunk);

// Present ratings grouped by subject, for enumerating pairs of subjects.
struct SubjectRatings {
    std::vector<std::ptrdiff_t> start;  // n + 1 offsets into the arrays below
    std::vector<int> rater;
    std::vector<double> value;
    std::vector<double> weight;
};

SubjectRatings collect_subject_ratings(const RatingBlock& block,
                                       const Eigen::VectorXd& rater_weights);

// Hands sink(l, m, specific, pooled) every ordered pair of subjects (l, m)
// with its loss sums over all pairs of their ratings, loss(x, y) with x the
// rating of l, times `scale`.
template <class Loss, class Sink>
void for_each_subject_pair(const RatingBlock& block, const Eigen::VectorXd& rater_weights, double scale, Loss loss,
                           Sink&& sink) {
    const SubjectRatings s = collect_subject_ratings(block, rater_weights);
    const Eigen::Index n = block.rows();
    for (Eigen::Index l = 0; l < n; ++l) {
        poll_interrupt(static_cast<std::uint64_t>((s.start[l + 1] - s.start[l] + 1) * (s.start.back() + n)));
        for (Eigen::Index m = 0; m < n; ++m) {
            double specific = 0.0;
            double pooled = 0.0;
            for (std::ptrdiff_t e = s.start[l]; e < s.start[l + 1]; ++e) {
                for (std::ptrdiff_t f = s.start[m]; f < s.start[m + 1]; ++f) {
                    const double term = loss(s.value[e], s.value[f]) * (s.weight[f] * s.weight[e]);
                    pooled += term;
                    if (s.rater[e] < s.rater[f]) {
                        specific += term;
                    }
                }
            }
            sink(l, m, specific * scale, pooled * scale);
        }
    }
}

// The loss sums of any loss(x, y), with x the first subject's rating, by
// visiting every ordered pair of subjects and every pair of their ratings.
template <class Loss>
void add_loss_sums_enumerated(const RatingBlock& block, const Eigen::VectorXd& rater_weights,
                              double scale, Loss loss, ChanceMoments& moments) {
    for_each_subject_pair(block, rater_weights, scale, loss,
                          [&moments](Eigen::Index l, Eigen::Index m, double specific, double pooled) {
                              moments.specific_loss.row_sums[l] += specific;
                              moments.specific_loss.column_sums[m] += specific;
                              moments.specific_loss.total += specific;
                              moments.pooled_loss.row_sums[l] += pooled;
                              moments.pooled_loss.column_sums[m] += pooled;
                              moments.pooled_loss.total += pooled;
                          });
}

// The same in the compact form of add_loss_sums_by_subject. A loss need not
// be symmetric here, so pooled[i] gains the mean of the subject's row and
// column, which is its row when the two are equal.
template <class Loss>
SubjectLossTotals add_loss_sums_enumerated_by_subject(const RatingBlock& block, const Eigen::VectorXd& rater_weights,
                                                      double scale, Loss loss, Eigen::Ref<Eigen::VectorXd> specific,
                                                      Eigen::Ref<Eigen::VectorXd> pooled) {
    SubjectLossTotals totals;
    for_each_subject_pair(block, rater_weights, scale, loss,
                          [&](Eigen::Index l, Eigen::Index m, double pair_specific, double pair_pooled) {
                              specific[l] += pair_specific;
                              specific[m] += pair_specific;
                              pooled[l] += 0.5 * pair_pooled;
                              pooled[m] += 0.5 * pair_pooled;
                              totals.specific += pair_specific;
                              totals.pooled += pair_pooled;
                          });
    return totals;
}

}  // namespace zentroval::detail
