#include "likelihood/fiml_information.h"

#include <Spectra/SymEigsShiftSolver.h>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "core/checked_size.h"
#include "core/interrupt.h"
#include "core/thresholds.h"

namespace zentroval::detail {

namespace {

// The deflated route solves with a matrix whose condition number is about
// 1 / info_rcond; below this its solves lose the agreement with the full
// decomposition, so smaller cut-offs decompose in full.
constexpr double kDeflatedRcond = 1e-6;
// Below this size the full decomposition costs little.
constexpr Eigen::Index kDeflatedFrom = 400;
// The eigenpairs nearest the shift are asked for the known null eigenvalues
// and kGuardColumns more at first, at least kFirstBlock, then twice as many up
// to kLastBlock, until at least kGuardColumns of them lie above the cut-off;
// more eigenvalues at or below it than that means a badly identified
// information, which the full decomposition handles. A small first block
// converges in far fewer solves when nothing lies at or below the cut-off.
constexpr Eigen::Index kFirstBlock = 4;
constexpr Eigen::Index kLastBlock = 64;
constexpr Eigen::Index kGuardColumns = 4;
// Lanczos bases at least this wide: the largest eigenvalue stands apart and
// converges in a short basis, the small ones come in clusters that a short
// basis would restart over many times.
constexpr Eigen::Index kLargestBasis = 10;
constexpr Eigen::Index kSmallBasis = 20;
// Restarts and relative precision of the Lanczos runs: the largest eigenvalue
// only places the cut-off, the small eigenvectors enter the results and are
// confirmed against the matrix itself to kRitzTolerance times the largest.
constexpr Eigen::Index kLanczosRestarts = 1000;
constexpr double kLargestTolerance = 1e-12;
constexpr double kSmallTolerance = 1e-13;
constexpr double kRitzTolerance = 1e-13;
// The shift, as a share of the cut-off, of the factored matrix: small, so that
// the shift-invert mode separates the small eigenvalues quickly and each
// refinement step of a solve gains at least a factor 1 / (1 + 1 / share).
constexpr double kShiftShare = 0.01;
constexpr int kRefinementSteps = 60;

// Gram matrix of the rows sqrt(n_p) s_p': the products of the sparse parts
// come from the patterns met at each free position, the rest from each
// pattern's sum and reference term.
Eigen::MatrixXd pattern_gram(const std::vector<PatternScore>& scores,
                             const std::vector<std::uint32_t>& counts, std::int64_t free_count) {
    const auto P = static_cast<Eigen::Index>(scores.size());
    std::vector<std::size_t> start(static_cast<std::size_t>(free_count) + 1, 0);
    for (const PatternScore& score : scores) {
        for (std::int64_t f : score.free_positions) {
            ++start[static_cast<std::size_t>(f) + 1];
        }
    }
    for (std::size_t f = 1; f < start.size(); ++f) {
        start[f] += start[f - 1];
    }
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    std::vector<Eigen::Index> pattern(start.back());
    std::vector<double> value(start.back());
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(P);
    Eigen::VectorXd reference = Eigen::VectorXd::Zero(P);
    for (Eigen::Index p = 0; p < P; ++p) {
        const PatternScore& score = scores[static_cast<std::size_t>(p)];
        for (std::size_t x = 0; x < score.free_positions.size(); ++x) {
            const std::size_t at = fill[static_cast<std::size_t>(score.free_positions[x])]++;
            pattern[at] = p;
            value[at] = score.inverse_probability * score.weights[x];
            sums[p] += value[at];
        }
        if (score.has_reference) {
            reference[p] = score.inverse_probability * score.reference_weight;
        }
    }
    // Patterns enter each list in ascending order, so y <= x fills the lower
    // triangle.
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(P, P);
    for (std::size_t f = 0; f + 1 < start.size(); ++f) {
        for (std::size_t x = start[f]; x < start[f + 1]; ++x) {
            poll_interrupt(x - start[f] + 1);
            for (std::size_t y = start[f]; y <= x; ++y) {
                G(pattern[x], pattern[y]) += value[x] * value[y];
            }
        }
    }
    const auto F = static_cast<double>(free_count);
    for (Eigen::Index j = 0; j < P; ++j) {
        const double root_j = std::sqrt(static_cast<double>(counts[static_cast<std::size_t>(j)]));
        for (Eigen::Index i = j; i < P; ++i) {
            const double product = G(i, j) - reference[j] * sums[i] - reference[i] * sums[j] +
                                   reference[i] * reference[j] * F;
            G(i, j) = std::sqrt(static_cast<double>(counts[static_cast<std::size_t>(i)])) * root_j *
                      product;
            G(j, i) = G(i, j);
        }
    }
    return G;
}

// Decomposes a symmetric matrix, released before the eigenvectors are copied
// out so that at most two matrices of its size are alive at once.
Check decompose(Eigen::MatrixXd matrix, DualInformation& out) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(matrix);
    matrix.resize(0, 0);
    if (solver.info() != Eigen::Success || !solver.eigenvalues().allFinite() ||
        !solver.eigenvectors().allFinite()) {
        return Error::numerical_error;
    }
    out.eigenvalues = solver.eigenvalues();
    out.eigenvectors = solver.eigenvectors();
    return std::nullopt;
}

// Size of the Lanczos basis for nev eigenpairs of an m by m matrix, within
// Spectra's bounds nev < ncv <= m (nev < m is the caller's).
Eigen::Index krylov_dimension(Eigen::Index nev, Eigen::Index least, Eigen::Index m) {
    return std::min(m, std::max<Eigen::Index>(2 * nev + 1, least));
}

Eigen::MatrixXd information_products(const DualInformation& dual,
                                     const std::vector<std::uint32_t>& counts,
                                     const Eigen::MatrixXd& X);

// M x for Spectra through the pattern scores, with the work counted so that a
// long run can be stopped: a pass over the patterns' positions costs far less
// than a pass over the dense M.
class ScoreProduct {
public:
    ScoreProduct(const DualInformation& dual, const std::vector<std::uint32_t>& counts, Eigen::Index m)
        : dual_(dual), counts_(counts), m_(m), work_(static_cast<std::uint64_t>(m)) {
        for (const PatternScore& score : dual.scores) {
            work_ += 2 * (score.free_positions.size() + 1);
        }
    }
    Eigen::Index rows() const { return m_; }
    Eigen::Index cols() const { return m_; }
    void perform_op(const double* x, double* y) const {
        poll_interrupt(work_);
        Eigen::Map<Eigen::VectorXd>(y, m_) =
            information_products(dual_, counts_, Eigen::Map<const Eigen::MatrixXd>(x, m_, 1));
    }

private:
    const DualInformation& dual_;
    const std::vector<std::uint32_t>& counts_;
    Eigen::Index m_;
    std::uint64_t work_;
};

// Empty when Lanczos does not converge.
std::optional<double> largest_eigenvalue(const ScoreProduct& product) {
    Spectra::SymEigsSolver<double, Spectra::LARGEST_ALGE, const ScoreProduct> solver(
        &product, 1, krylov_dimension(1, kLargestBasis, product.rows()));
    solver.init();
    solver.compute(kLanczosRestarts, kLargestTolerance);
    if (solver.info() != Spectra::SUCCESSFUL || solver.eigenvalues().size() != 1) {
        return std::nullopt;
    }
    const double theta = solver.eigenvalues()[0];
    if (!std::isfinite(theta) || !(theta > 0)) {
        return std::nullopt;
    }
    return theta;
}

// (M + mu I)^{-1} x through the Cholesky factor of M + mu I: Spectra's
// shift-invert operator at the shift -mu, which the factor fixes.
class ShiftedSolve {
public:
    explicit ShiftedSolve(const Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>>& factor) : factor_(factor) {}
    Eigen::Index rows() const { return factor_.rows(); }
    void set_shift(double /*sigma*/) {}
    void perform_op(const double* x, double* y) const {
        poll_interrupt(static_cast<std::uint64_t>(rows() * rows()));
        Eigen::Map<Eigen::VectorXd> out(y, rows());
        out = Eigen::Map<const Eigen::VectorXd>(x, rows());
        factor_.solveInPlace(out);
    }

private:
    const Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>>& factor_;
};

struct SmallEigenpairs {
    Eigen::VectorXd values;
    Eigen::MatrixXd vectors;
};

// Whether the pairs at or below the cut-off are eigenpairs of M and the first
// one above it lies clearly above: an eigenvalue lies within the residual of
// every Ritz value.
bool ritz_converged(const Eigen::MatrixXd& V, const Eigen::MatrixXd& MV,
                    const Eigen::VectorXd& theta, Eigen::Index wanted, double c, double tolerance) {
    for (Eigen::Index i = 0; i <= wanted && i < theta.size(); ++i) {
        const double residual = (MV.col(i) - theta[i] * V.col(i)).norm();
        const double allowed = i < wanted ? tolerance : 0.5 * (theta[i] - c);
        if (!(residual <= allowed)) {
            return false;
        }
    }
    return true;
}

// M V for the symmetric M held in the strict upper triangle of `held` and in
// `diagonal`, the lower triangle of `held` being taken by the shifted factor.
Eigen::MatrixXd upper_product(const Eigen::MatrixXd& held, const Eigen::VectorXd& diagonal,
                              const Eigen::MatrixXd& V) {
    Eigen::MatrixXd out = diagonal.asDiagonal() * V;
    out.noalias() += held.triangularView<Eigen::StrictlyUpper>() * V;
    out.noalias() += held.triangularView<Eigen::StrictlyUpper>().transpose() * V;
    return out;
}

// Eigenpairs of M at or below c by Lanczos on (M + mu I)^{-1}, whose factor is
// `shifted`, M held as upper_product reads it. Empty when they do not converge
// or are too many.
std::optional<SmallEigenpairs> small_eigenpairs(const Eigen::MatrixXd& held,
                                                const Eigen::VectorXd& diagonal,
                                                const Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>>& shifted,
                                                double c, double mu, double largest,
                                                Eigen::Index null_count) {
    const Eigen::Index m = held.rows();
    const Eigen::Index most = std::min(kLastBlock, m - 1);
    const Eigen::Index first = std::max(kFirstBlock, null_count + kGuardColumns);
    ShiftedSolve op(shifted);
    for (Eigen::Index nev = std::min(first, most);; nev = std::min(2 * nev, most)) {
        Spectra::SymEigsShiftSolver<double, Spectra::LARGEST_MAGN, ShiftedSolve> solver(
            &op, nev, krylov_dimension(nev, kSmallBasis, m), -mu);
        solver.init();
        solver.compute(kLanczosRestarts, kSmallTolerance);
        const Eigen::VectorXd found = solver.eigenvalues();
        if (solver.info() != Spectra::SUCCESSFUL || found.size() != nev) {
            return std::nullopt;
        }
        const auto wanted = static_cast<Eigen::Index>((found.array() <= c).count());
        if (wanted + kGuardColumns > nev) {
            if (nev == most) {
                return std::nullopt;
            }
            continue;
        }
        std::vector<Eigen::Index> order(static_cast<std::size_t>(nev));
        std::iota(order.begin(), order.end(), Eigen::Index{0});
        std::sort(order.begin(), order.end(),
                  [&found](Eigen::Index a, Eigen::Index b) { return found[a] < found[b]; });
        const Eigen::MatrixXd vectors = solver.eigenvectors();
        SmallEigenpairs out{Eigen::VectorXd(nev), Eigen::MatrixXd(m, nev)};
        for (Eigen::Index i = 0; i < nev; ++i) {
            out.values[i] = found[order[static_cast<std::size_t>(i)]];
            out.vectors.col(i) = vectors.col(order[static_cast<std::size_t>(i)]);
        }
        const Eigen::MatrixXd MV = upper_product(held, diagonal, out.vectors);
        if (!ritz_converged(out.vectors, MV, out.values, wanted, c, kRitzTolerance * largest)) {
            return std::nullopt;
        }
        out.values.conservativeResize(wanted);
        out.vectors.conservativeResize(m, wanted);
        return out;
    }
}

// The deflated route on the symmetric matrix M, which has at least null_count
// null eigenvalues. The shifted factor takes M's lower triangle in place, as a
// copy of M would cost as much writing as building it; the strict upper
// triangle and the diagonal kept aside still hold M. On success M moves into
// the factor; false leaves `out` untouched and M restored for the full
// decomposition.
bool decompose_deflated(Eigen::MatrixXd& M, const std::vector<std::uint32_t>& counts, double rho,
                        Eigen::Index null_count, DualInformation& out) {
    const std::optional<double> largest = largest_eigenvalue(ScoreProduct(out, counts, M.rows()));
    if (!largest) {
        return false;
    }
    const double c = rho * *largest;
    const double mu = kShiftShare * c;
    const Eigen::VectorXd diagonal = M.diagonal();
    M.diagonal().array() += mu;
    const Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> shifted(M);
    std::optional<SmallEigenpairs> small;
    if (shifted.info() == Eigen::Success && M.allFinite()) {
        small = small_eigenpairs(M, diagonal, shifted, c, mu, *largest, null_count);
    }
    // Fewer than the known null eigenvalues means Lanczos missed copies of one.
    if (!small || small->values.size() < null_count || !small->values.allFinite() ||
        !small->vectors.allFinite()) {
        for (Eigen::Index j = 0; j + 1 < M.cols(); ++j) {
            M.col(j).tail(M.rows() - j - 1) = M.row(j).tail(M.cols() - j - 1).transpose();
        }
        M.diagonal() = diagonal;
        return false;
    }
    out.eigenvalues = std::move(small->values);
    out.eigenvectors = std::move(small->vectors);
    out.shifted_factor = std::move(M);
    out.shift = mu;
    out.cutoff = c;
    return true;
}

double relative_cutoff(double info_rcond) {
    return std::isfinite(info_rcond) && info_rcond > 0 ? info_rcond : 0.0;
}

// Rows p of A M, A the P by (S - 1) matrix of rows sqrt(n_p) s_p'.
Eigen::MatrixXd pattern_products(const std::vector<PatternScore>& scores,
                                 const std::vector<std::uint32_t>& counts, const Eigen::MatrixXd& M) {
    const Eigen::RowVectorXd totals = M.colwise().sum();
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(scores.size()), M.cols());
    Eigen::RowVectorXd t(M.cols());
    for (std::size_t p = 0; p < scores.size(); ++p) {
        const PatternScore& score = scores[p];
        if (score.inverse_probability == 0.0) {
            continue;
        }
        t.setZero();
        for (std::size_t x = 0; x < score.free_positions.size(); ++x) {
            t += score.weights[x] * M.row(score.free_positions[x]);
        }
        if (score.has_reference) {
            t -= score.reference_weight * totals;
        }
        t *= score.inverse_probability * std::sqrt(static_cast<double>(counts[p]));
        out.row(static_cast<Eigen::Index>(p)) = t;
    }
    return out;
}

struct Directions {
    Eigen::ArrayXd wide;
    Eigen::ArrayXd kept;
    Eigen::ArrayXd q;
    Eigen::MatrixXd W;  // P by k
};

// A' U for U with one row per pattern: the transpose of pattern_products.
Eigen::MatrixXd free_products(const std::vector<PatternScore>& scores,
                              const std::vector<std::uint32_t>& counts, std::int64_t free_count,
                              const Eigen::MatrixXd& U) {
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(free_count), U.cols());
    Eigen::RowVectorXd everywhere = Eigen::RowVectorXd::Zero(U.cols());
    Eigen::RowVectorXd t(U.cols());
    for (std::size_t p = 0; p < scores.size(); ++p) {
        const PatternScore& score = scores[p];
        if (score.inverse_probability == 0.0) {
            continue;
        }
        t = (std::sqrt(static_cast<double>(counts[p])) * score.inverse_probability) *
            U.row(static_cast<Eigen::Index>(p));
        for (std::size_t x = 0; x < score.free_positions.size(); ++x) {
            out.row(score.free_positions[x]) += score.weights[x] * t;
        }
        if (score.has_reference) {
            everywhere -= score.reference_weight * t;
        }
    }
    out.rowwise() += everywhere;
    return out;
}

// The decomposed matrix times X, through the pattern scores: A'A X or A A' X.
Eigen::MatrixXd information_products(const DualInformation& dual,
                                     const std::vector<std::uint32_t>& counts,
                                     const Eigen::MatrixXd& X) {
    if (dual.space == InformationSpace::parameters) {
        return free_products(dual.scores, counts, dual.free_count,
                             pattern_products(dual.scores, counts, X));
    }
    return pattern_products(dual.scores, counts,
                            free_products(dual.scores, counts, dual.free_count, X));
}

// The cut pseudo-inverse applied to Y on the deflated route: Y is taken off the
// small eigenvectors, and on the other directions, where every eigenvalue
// exceeds the cut-off, solves with the shifted factor are refined against the
// matrix itself until they stop improving.
struct KeptSolve {
    Eigen::MatrixXd projected;  // Y without its small-eigenvector parts
    Eigen::MatrixXd solved;     // the cut pseudo-inverse times Y
};

KeptSolve solve_kept(const DualInformation& dual, const std::vector<std::uint32_t>& counts,
                     const Eigen::MatrixXd& Y) {
    const Eigen::MatrixXd& V = dual.eigenvectors;
    const auto L = dual.shifted_factor.triangularView<Eigen::Lower>();
    auto project = [&V](Eigen::MatrixXd& X) { X.noalias() -= V * (V.transpose() * X); };
    auto shifted_solve = [&](Eigen::MatrixXd X) {
        L.solveInPlace(X);
        L.adjoint().solveInPlace(X);
        project(X);
        return X;
    };
    KeptSolve out{Y, Eigen::MatrixXd()};
    project(out.projected);
    out.solved = shifted_solve(out.projected);
    double previous = std::numeric_limits<double>::infinity();
    for (int step = 0; step < kRefinementSteps; ++step) {
        Eigen::MatrixXd residual = out.projected - information_products(dual, counts, out.solved);
        project(residual);
        const Eigen::MatrixXd correction = shifted_solve(std::move(residual));
        const double size = correction.norm();
        if (!(size < previous)) {
            break;
        }
        out.solved += correction;
        previous = size;
        if (size <= std::numeric_limits<double>::epsilon() * out.solved.norm()) {
            break;
        }
    }
    return out;
}

// Eigenpairs of the pattern Gram matrix: z = B'v carries sqrt(lambda) times the
// projection of the reduced gradient on the matching information direction.
// On the deflated route the stored pairs are those at or below the cut-off and
// the kept ones come as W = G_c^+ B, kept = |W|^2 and q = B'W.
Directions pattern_directions(const DualInformation& dual,
                              const std::vector<std::uint32_t>& counts, const Eigen::MatrixXd& B) {
    const Eigen::Index k = B.cols();
    Directions out{Eigen::ArrayXd::Zero(k), Eigen::ArrayXd::Zero(k), Eigen::ArrayXd::Zero(k),
                   Eigen::MatrixXd::Zero(B.rows(), k)};
    const Eigen::MatrixXd Z = dual.eigenvectors.transpose() * B;
    for (Eigen::Index i = 0; i < dual.eigenvalues.size(); ++i) {
        const double lambda = dual.eigenvalues[i];
        if (!(lambda > 0.01 * dual.cutoff) || !std::isfinite(lambda)) {
            continue;
        }
        const Eigen::ArrayXd z = Z.row(i).transpose().array();
        out.wide += z.square() / (lambda * lambda);
        if (lambda > dual.cutoff) {
            out.kept += z.square() / (lambda * lambda);
            out.W.noalias() += dual.eigenvectors.col(i) * (z / lambda).matrix().transpose();
            out.q += z.square() / lambda;
        }
    }
    if (dual.shifted_factor.size() > 0) {
        KeptSolve kept = solve_kept(dual, counts, B);
        const Eigen::ArrayXd squares = kept.solved.colwise().squaredNorm().transpose().array();
        out.kept += squares;
        out.wide += squares;
        out.q += kept.projected.cwiseProduct(kept.solved).colwise().sum().transpose().array();
        out.W = std::move(kept.solved);
    }
    return out;
}

// Eigenpairs of the information itself: y = u'D, so z^2 / lambda^2 = y^2 / lambda,
// z^2 / lambda = y^2, and W = A H with H the cut pseudo-inverse applied to D.
Directions parameter_directions(const DualInformation& dual,
                                const std::vector<std::uint32_t>& counts, const Eigen::MatrixXd& D) {
    const Eigen::Index k = D.cols();
    Directions out{Eigen::ArrayXd::Zero(k), Eigen::ArrayXd::Zero(k), Eigen::ArrayXd::Zero(k),
                   Eigen::MatrixXd()};
    const Eigen::MatrixXd Y = dual.eigenvectors.transpose() * D;
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(D.rows(), k);
    for (Eigen::Index i = 0; i < dual.eigenvalues.size(); ++i) {
        const double lambda = dual.eigenvalues[i];
        if (!(lambda > 0.01 * dual.cutoff) || !std::isfinite(lambda)) {
            continue;
        }
        const Eigen::ArrayXd y = Y.row(i).transpose().array();
        out.wide += y.square() / lambda;
        if (lambda > dual.cutoff) {
            out.kept += y.square() / lambda;
            H.noalias() += dual.eigenvectors.col(i) * (y / lambda).matrix().transpose();
            out.q += y.square();
        }
    }
    if (dual.shifted_factor.size() > 0) {
        KeptSolve kept = solve_kept(dual, counts, D);
        const Eigen::ArrayXd variances =
            kept.projected.cwiseProduct(kept.solved).colwise().sum().transpose().array();
        out.kept += variances;
        out.wide += variances;
        out.q += kept.projected.colwise().squaredNorm().transpose().array();
        H = std::move(kept.solved);
    }
    out.W = pattern_products(dual.scores, counts, H);
    return out;
}

}  // namespace

std::int64_t find_reference_cell(const Eigen::VectorXd& probabilities) {
    std::int64_t reference = 0;
    for (Eigen::Index j = 1; j < probabilities.size(); ++j) {
        if (probabilities[j] > probabilities[reference]) {
            reference = j;
        }
    }
    return reference;
}

PatternScore score_completions(std::vector<Completion>& completions,
                               const Eigen::VectorXd& probabilities, std::int64_t reference) {
    double probability = 0.0;
    for (const Completion& c : completions) {
        probability += c.weight * probabilities[c.position];
    }
    PatternScore score;
    if (!(probability > kLikelihoodZero)) {
        return score;
    }
    score.inverse_probability = 1.0 / probability;
    std::sort(completions.begin(), completions.end(),
              [](const Completion& a, const Completion& b) { return a.position < b.position; });
    for (const Completion& c : completions) {
        if (c.position == reference) {
            score.has_reference = true;
            score.reference_weight += c.weight;
            continue;
        }
        const std::int64_t free = c.position > reference ? c.position - 1 : c.position;
        if (!score.free_positions.empty() && score.free_positions.back() == free) {
            score.weights.back() += c.weight;
        } else {
            score.free_positions.push_back(free);
            score.weights.push_back(c.weight);
        }
    }
    return score;
}

std::vector<PatternScore> compute_pattern_scores(const CategoricalEmFit& fit,
                                                 const CategoricalPatternTable& table,
                                                 std::int64_t reference) {
    const auto& support = fit.support;
    std::vector<PatternScore> scores(table.pattern_counts.size());
    std::vector<Completion> completions;
    for (std::size_t p = 0; p < scores.size(); ++p) {
        completions.clear();
        const std::uint64_t* cell = table.cells.data() + table.first_cell[p];
        for (std::uint32_t k = 0; k < table.cell_counts[p]; ++k) {
            const auto at = std::lower_bound(support.begin(), support.end(), cell[k]);
            if (at != support.end() && *at == cell[k]) {
                completions.push_back({static_cast<std::int64_t>(at - support.begin()), 1.0});
            }
        }
        scores[p] = score_completions(completions, fit.probabilities, reference);
    }
    return scores;
}

Eigen::MatrixXd compute_parameter_information(const std::vector<PatternScore>& scores,
                                              const std::vector<std::uint32_t>& pattern_counts,
                                              std::int64_t free_count) {
    const auto F = static_cast<Eigen::Index>(free_count);
    Eigen::MatrixXd I = Eigen::MatrixXd::Zero(F, F);
    // A pattern with the reference has s = w (a - r 1) with a zero off its own
    // positions, so its n s s' = n w^2 (a a' - r a 1' - r 1 a' + r^2 1 1'): the
    // dense part is gathered in one scalar and one vector and added once at
    // the end.
    double everywhere = 0.0;
    Eigen::VectorXd crossed = Eigen::VectorXd::Zero(F);
    for (std::size_t p = 0; p < scores.size(); ++p) {
        const PatternScore& score = scores[p];
        poll_interrupt(score.free_positions.size() * score.free_positions.size() + 1);
        if (score.inverse_probability == 0.0) {
            continue;
        }
        const double w = static_cast<double>(pattern_counts[p]) * score.inverse_probability *
                         score.inverse_probability;
        const std::size_t size = score.free_positions.size();
        for (std::size_t x = 0; x < size; ++x) {
            for (std::size_t y = 0; y < size; ++y) {
                I(score.free_positions[x], score.free_positions[y]) +=
                    w * (score.weights[x] * score.weights[y]);
            }
        }
        if (score.has_reference) {
            const double r = score.reference_weight;
            everywhere += w * (r * r);
            for (std::size_t x = 0; x < size; ++x) {
                crossed[score.free_positions[x]] += w * (r * score.weights[x]);
            }
        }
    }
    // The pattern sums are symmetric as added; the dense part is formed the
    // same way for (a, b) and (b, a), so the result is symmetric exactly.
    for (Eigen::Index b = 0; b < F; ++b) {
        for (Eigen::Index a = 0; a < F; ++a) {
            I(a, b) += everywhere - (crossed[a] + crossed[b]);
        }
    }
    return I;
}

Result<DualInformation> decompose_information(std::vector<PatternScore> scores,
                                              const std::vector<std::uint32_t>& pattern_counts,
                                              std::int64_t reference, std::int64_t free_count,
                                              double info_rcond, InformationSpace space,
                                              InformationRoute route) {
    DualInformation dual;
    dual.reference = reference;
    dual.free_count = free_count;
    dual.scores = std::move(scores);
    const double rho = relative_cutoff(info_rcond);
    const auto P = static_cast<std::int64_t>(dual.scores.size());
    if (space == InformationSpace::automatic) {
        space = rho >= kInformationRouteRcond && dual.free_count < P
                    ? InformationSpace::parameters
                    : InformationSpace::patterns;
    }
    dual.space = space;
    // The matrix lives beside its factor or its eigenvectors.
    const auto side = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, space == InformationSpace::parameters ? dual.free_count : P));
    require_memory(checked_product(checked_product(side, side), 2), sizeof(double));
    Eigen::MatrixXd matrix =
        space == InformationSpace::parameters
            ? compute_parameter_information(dual.scores, pattern_counts, dual.free_count)
            : pattern_gram(dual.scores, pattern_counts, dual.free_count);
    if (!matrix.allFinite()) {
        return Error::numerical_error;
    }
    // A matrix larger than the rank of A has at least the difference as null eigenvalues.
    const Eigen::Index m = matrix.rows();
    const Eigen::Index null_count = m - std::min<Eigen::Index>(P, dual.free_count);
    const bool try_deflated = route != InformationRoute::full && rho >= kDeflatedRcond &&
                              null_count + kGuardColumns <= std::min(kLastBlock, m) &&
                              (route == InformationRoute::deflated || m >= kDeflatedFrom);
    if (try_deflated && decompose_deflated(matrix, pattern_counts, rho, null_count, dual)) {
        return dual;
    }
    if (const Check failed = decompose(std::move(matrix), dual)) {
        return *failed;
    }
    const double largest = dual.eigenvalues.size() > 0 ? dual.eigenvalues.maxCoeff() : 0.0;
    dual.cutoff = std::isfinite(largest) && largest > 0 ? rho * largest : 0.0;
    return dual;
}

Result<DualInformation> compute_dual_information(const CategoricalEmFit& fit,
                                                 const CategoricalPatternTable& table,
                                                 const EmOptions& options, InformationSpace space,
                                                 InformationRoute route) {
    if (fit.probabilities.size() < 2) {
        return DualInformation{};
    }
    const std::int64_t reference = find_reference_cell(fit.probabilities);
    return decompose_information(compute_pattern_scores(fit, table, reference),
                                 table.pattern_counts, reference, fit.probabilities.size() - 1,
                                 options.info_rcond, space, route);
}

Result<FimlVariance> compute_information_variance(
    const DualInformation& dual, const std::vector<std::uint32_t>& pattern_counts,
    const std::vector<std::uint32_t>& item_pattern,
    const Eigen::Ref<const Eigen::MatrixXd>& gradient) {
    const Eigen::Index S = gradient.cols();
    const Eigen::Index k = gradient.rows();
    const auto n = static_cast<Eigen::Index>(item_pattern.size());
    FimlVariance out{Eigen::MatrixXd::Zero(k, k), Eigen::MatrixXd::Zero(n, k),
                     Eigen::VectorXd::Zero(k), Eigen::VectorXd::Ones(k)};
    if (S < 2 || dual.free_count < 1 || k == 0) {
        return out;
    }
    if (S != dual.free_count + 1) {
        return Error::numerical_error;
    }

    const Eigen::Index r = dual.reference;
    Eigen::MatrixXd D(S - 1, k);
    for (Eigen::Index j = 0; j < S; ++j) {
        if (j != r) {
            D.row(j > r ? j - 1 : j) = (gradient.col(j) - gradient.col(r)).transpose();
        }
    }
    if (!D.allFinite()) {
        return Error::numerical_error;
    }
    const Eigen::MatrixXd B = pattern_products(dual.scores, pattern_counts, D);
    if (!B.allFinite()) {
        return Error::numerical_error;
    }

    const Directions directions = dual.space == InformationSpace::parameters
                                      ? parameter_directions(dual, pattern_counts, D)
                                      : pattern_directions(dual, pattern_counts, B);
    if (!directions.W.allFinite() || !directions.q.allFinite()) {
        return Error::numerical_error;
    }

    for (Eigen::Index e = 0; e < k; ++e) {
        const double wide = directions.wide[e];
        const double kept = directions.kept[e];
        if (kept <= 0 || std::abs(wide) > std::numeric_limits<double>::max()) {
            if (wide > 0) {
                out.se_cutoff_ratio[e] = std::numeric_limits<double>::infinity();
            }
        } else {
            out.se_cutoff_ratio[e] = std::sqrt(std::max(1.0, wide / kept));
        }
    }

    const Eigen::MatrixXd& W = directions.W;
    const Eigen::MatrixXd raw = W.transpose() * W;
    out.vcov = 0.5 * (raw + raw.transpose());

    for (Eigen::Index s = 0; s < n; ++s) {
        const std::uint32_t p = item_pattern[static_cast<std::size_t>(s)];
        const double root = std::sqrt(static_cast<double>(pattern_counts[p]));
        if (root > 0) {
            out.psi.row(s) = W.row(p) * (static_cast<double>(n) / root);
        }
    }

    for (Eigen::Index e = 0; e < k; ++e) {
        const double g2 = D.col(e).squaredNorm();
        if (g2 > 0 && std::isfinite(g2)) {
            const double q = directions.q[e];
            out.null_frac[e] =
                q > 0 ? std::sqrt(std::min(1.0, std::max(0.0, g2 - std::min(q, g2)) / g2)) : 1.0;
        }
    }
    return out;
}

Result<FimlVariance> compute_fiml_variance(const CategoricalPatternTable& table,
                                           const CategoricalEmFit& fit,
                                           const DualInformation& dual,
                                           const Eigen::Ref<const Eigen::MatrixXd>& gradient) {
    if (gradient.cols() != fit.probabilities.size()) {
        return Error::numerical_error;
    }
    return compute_information_variance(dual, table.pattern_counts, table.item_pattern, gradient);
}

}  // namespace zentroval::detail
