/*
 * Differentiates the observed-data log-likelihood of a normal model with missing ratings, giving
 * one score row per subject and the information matrix. Both walk the patterns through one helper
 * that inverts the observed block of Sigma, and both place covariance derivatives through the slot
 * table V, which must come from make_vech_index for the same number of columns. The scores read
 * the data rows of each pattern; the information reads only row counts, sums and crossprod, so its
 * patterns must be grouped with crossproducts.
 */
#include "likelihood/normal_information.h"

#include <cmath>

#include "core/interrupt.h"
#include "core/thresholds.h"
#include "likelihood/covariance_projection.h"

namespace zentroval::detail {

namespace {

// Calls visit(pattern, Sinv, mu_O) per pattern in list order, with the inverse
// covariance and the means of the pattern's observed columns; the first
// block that does not invert ends the walk with its code.
template <class Visit>
Check for_each_observed_block(const Eigen::Ref<const Eigen::VectorXd>& mu,
                              const Eigen::Ref<const Eigen::MatrixXd>& Sigma,
                              const std::vector<MissingPattern>& patterns, Visit&& visit) {
    for (const MissingPattern& pattern : patterns) {
        poll_interrupt((pattern.rows.size() + 1) * pattern.observed.size() * pattern.observed.size());
        Eigen::MatrixXd inverse;
        // The block is selected before it is inverted: the observed columns have covariance
        // Sigma_OO, and its inverse differs from the matching block of Sigma^-1 once a correlated
        // column is missing.
        if (const Check failed = take_value(
                invert_covariance(select_block(Sigma, pattern.observed, pattern.observed)), inverse)) {
            return *failed;
        }
        // The inverse and the selected means live only for this call, so a visitor must copy what
        // it wants to keep.
        visit(pattern, inverse, select_entries(mu, pattern.observed));
    }
    return std::nullopt;
}

}  // namespace

Eigen::MatrixXi make_vech_index(int R) {
    Eigen::MatrixXi V(R, R);
    int slot = 0;
    // For R = 3 the slots run (0,0) = 0, (1,0) = 1, (2,0) = 2, (1,1) = 3, (2,1) = 4, (2,2) = 5.
    for (int k = 0; k < R; ++k) {
        for (int j = k; j < R; ++j) {
            V(j, k) = slot;
            V(k, j) = slot;
            ++slot;
        }
    }
    return V;
}

// An off-diagonal slot stands for two equal entries of Sigma, so its derivative adds both entries
// of A, which need not be symmetric. A with rows (1, 2) and (3, 4) gives (1, 5, 4). The slot order
// must stay that of make_vech_index.
Eigen::VectorXd compute_vech_gradient(const Eigen::Ref<const Eigen::MatrixXd>& A) {
    const Eigen::Index R = A.rows();
    Eigen::VectorXd gradient(R * (R + 1) / 2);
    Eigen::Index slot = 0;
    for (Eigen::Index k = 0; k < R; ++k) {
        gradient[slot++] = A(k, k);
        for (Eigen::Index j = k + 1; j < R; ++j) {
            gradient[slot++] = A(j, k) + A(k, j);
        }
    }
    return gradient;
}

Result<Eigen::MatrixXd> solve_full_rank(const Eigen::Ref<const Eigen::MatrixXd>& A,
                                        const Eigen::Ref<const Eigen::MatrixXd>& B) {
    Eigen::FullPivLU<Eigen::MatrixXd> lu(A);
    // Has to precede rank(), which counts the pivots above this threshold times the largest pivot;
    // the test is therefore relative to the scale of A.
    lu.setThreshold(kLikelihoodZero);
    const Eigen::Index rank = lu.rank();
    if (rank != A.rows() || rank != A.cols()) {
        return Error::numerical_error;
    }
    if (B.cols() == 0) {
        return Eigen::MatrixXd(A.cols(), 0);  // Eigen's solve reads through the null data of B
    }
    Eigen::MatrixXd X = lu.solve(B);
    // A can pass the rank test while the solve still overflows or B brings in a NaN.
    if (X.size() > 0 && !X.array().isFinite().all()) {
        return Error::numerical_error;
    }
    return X;
}

Result<Eigen::MatrixXd> compute_normal_scores(const Eigen::Ref<const Eigen::VectorXd>& mu,
                                              const Eigen::Ref<const Eigen::MatrixXd>& Sigma,
                                              const Eigen::Ref<const Eigen::MatrixXd>& data,
                                              const std::vector<MissingPattern>& patterns,
                                              const Eigen::Ref<const Eigen::MatrixXi>& V) {
    const auto R = mu.size();
    Eigen::MatrixXd scores = Eigen::MatrixXd::Zero(data.rows(), R + R * (R + 1) / 2);
    const Check failed = for_each_observed_block(mu, Sigma, patterns, [&](
        const MissingPattern& pattern, const Eigen::MatrixXd& Sinv, const Eigen::VectorXd& mu_O) {
        const IndexList& O = pattern.observed;
        // Row t holds Sigma_OO^-1 (x - mu_O) of one subject, which is already its gradient in the
        // means.
        const Eigen::MatrixXd Z = (pattern.data.rowwise() - mu_O.transpose()) * Sinv;
        const auto o = static_cast<Eigen::Index>(O.size());
        const auto count = static_cast<Eigen::Index>(pattern.rows.size());
        // Column by column, so the writes into the subjects-by-parameters
        // matrix run down its columns.
        for (Eigen::Index a = 0; a < o; ++a) {
            for (Eigen::Index t = 0; t < count; ++t) {
                scores(pattern.rows[t], O[a]) += Z(t, a);
            }
            for (Eigen::Index b = 0; b <= a; ++b) {
                // The gradient in Sigma is (z z' - Sinv) / 2 per entry; an off-diagonal slot moves
                // two entries and counts twice. With one column, mean 0, variance 4 and a rating
                // of 4, z = 1 and the variance score is 0.5 - 0.125 = 0.375.
                const double w = a == b ? 1.0 : 2.0;
                // V takes column numbers of the full model, while Z and Sinv are indexed by
                // position within the pattern. With R = 3 and columns 0 and 2 observed, a = 1 and
                // b = 0 lead to 3 + V(2, 0) = 5.
                const Eigen::Index slot = R + V(O[a], O[b]);
                for (Eigen::Index t = 0; t < count; ++t) {
                    scores(pattern.rows[t], slot) += (0.5 * Z(t, a) * Z(t, b) - 0.5 * Sinv(a, b)) * w;
                }
            }
        }
    });
    if (failed) {
        return *failed;
    }
    return scores;
}

Result<Eigen::MatrixXd> compute_normal_information(const Eigen::Ref<const Eigen::VectorXd>& mu,
                                                   const Eigen::Ref<const Eigen::MatrixXd>& Sigma,
                                                   const std::vector<MissingPattern>& patterns,
                                                   const Eigen::Ref<const Eigen::MatrixXi>& V,
                                                   int n, int R) {
    const Eigen::Index P = static_cast<Eigen::Index>(R) + static_cast<Eigen::Index>(R) * (R + 1) / 2;
    // Collects the Hessian of the log-likelihood; the sign and the division by n come after the
    // walk.
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(P, P);
    const Check failed = for_each_observed_block(mu, Sigma, patterns, [&](
        const MissingPattern& pattern, const Eigen::MatrixXd& Sinv, const Eigen::VectorXd& mu_O) {
        const IndexList& O = pattern.observed;
        const double count = static_cast<double>(pattern.rows.size());
        const Eigen::VectorXd r = pattern.sums - count * mu_O;
        const Eigen::MatrixXd cross_mean = pattern.sums * mu_O.transpose();
        // Sum of (x - mu)(x - mu)' recovered from the uncentred statistics without touching the
        // rows. Ratings 1 and 3 with mean 1 give 10 - 4 - 4 + 2 = 4, that is 0^2 + 2^2.
        const Eigen::MatrixXd Q =
            pattern.crossprod - cross_mean - cross_mean.transpose() + count * mu_O * mu_O.transpose();
        const Eigen::VectorXd g = Sinv * r;
        const Eigen::MatrixXd W = Sinv * Q * Sinv;
        const auto o = static_cast<Eigen::Index>(O.size());
        for (Eigen::Index b = 0; b < o; ++b) {
            for (Eigen::Index a = 0; a < o; ++a) {
                H(O[a], O[b]) -= count * Sinv(a, b);
            }
        }
        for (Eigen::Index a = 0; a < o; ++a) {
            for (Eigen::Index b = 0; b <= a; ++b) {
                const Eigen::Index ab = R + V(O[a], O[b]);
                // Means against covariances, -Sinv A Sinv r. The deviations r of a single pattern
                // need not sum to zero even at the maximum, so this block cannot be dropped.
                for (Eigen::Index j = 0; j < o; ++j) {
                    const double h = a == b ? -g[a] * Sinv(j, a)
                                            : -(g[a] * Sinv(j, b) + Sinv(j, a) * g[b]);
                    // Both triangles are filled because the final step averages H with its
                    // transpose; writing one alone would halve the block.
                    H(O[j], ab) += h;
                    H(ab, O[j]) += h;
                }
                // T counts slot ab as two mirrored entries, so a diagonal slot is halved. One
                // column with variance 4, count 2 and Q = 8 has Sinv = 0.25 and W = 0.5: T = 0.125
                // - 0.25 = -0.125, and H receives -0.0625.
                const double w = a == b ? 0.5 : 1.0;
                for (Eigen::Index e = 0; e < o; ++e) {
                    for (Eigen::Index f = 0; f <= e; ++f) {
                        double T;
                        if (e != f) {
                            T = count * (Sinv(a, e) * Sinv(b, f) + Sinv(a, f) * Sinv(b, e)) -
                                (Sinv(a, e) * W(b, f) + Sinv(b, f) * W(a, e) +
                                 Sinv(a, f) * W(b, e) + Sinv(b, e) * W(a, f));
                        } else {
                            T = count * Sinv(a, e) * Sinv(b, e) -
                                (Sinv(a, e) * W(b, e) + Sinv(b, e) * W(a, e));
                        }
                        H(ab, R + V(O[e], O[f])) += w * T;
                    }
                }
            }
        }
    });
    if (failed) {
        return *failed;
    }
    // Negated, scaled and symmetrised in place: the matrix may be the largest
    // the process holds.
    const double scale = -0.5 / static_cast<double>(n);
    for (Eigen::Index b = 0; b < P; ++b) {
        for (Eigen::Index a = 0; a <= b; ++a) {
            // The sum doubles each entry and the 0.5 in scale undoes it, on the diagonal too. Both
            // entries are read before either is overwritten.
            const double value = (H(a, b) + H(b, a)) * scale;
            H(a, b) = value;
            H(b, a) = value;
        }
    }
    // Also catches n = 0 without patterns, where zero times an infinite scale is NaN.
    if (!H.array().isFinite().all()) {
        return Error::numerical_error;
    }
    return H;
}

}  // namespace zentroval::detail
