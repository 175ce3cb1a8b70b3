#include "likelihood/fiml_information.h"

#include <Spectra/SymEigsShiftSolver.h>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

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
// converges in far fewer solves when nothing lies at or below the cut-off; a
// wide last one still costs far less than the full decomposition of a large
// matrix (at 12936 rows and 80 pairs at or below the cut-off, three minutes
// against over half an hour).
constexpr Eigen::Index kFirstBlock = 4;
constexpr Eigen::Index kLastBlock = 256;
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
// A single-precision factor's solves carry its rounding, so its Lanczos runs
// only place the pairs, which Rayleigh-Ritz on refined solves then confirms:
// asking more of them restarts Lanczos on the noise of the factor.
constexpr double kSingleTolerance = 1e-6;
constexpr double kRitzTolerance = 1e-13;
// The shift, as a share of the cut-off, of the factored matrix: small, so that
// the shift-invert mode separates the small eigenvalues quickly and each
// refinement step of a solve gains at least a factor 1 / (1 + 1 / share).
constexpr double kShiftShare = 0.01;
constexpr int kRefinementSteps = 60;
// A solve refined against M + mu I must end with a correction no larger than
// this many roundings of double times the condition number of M + mu I, as a
// solve with a double factor would; else a single-precision factor is made
// again in double.
constexpr double kRefinedRounding = 64.0;
// Blocks of refined solves that may grow the space on which a single-precision
// factor's Lanczos pairs are improved.
constexpr int kKrylovBlocks = 6;

template <class Scalar>
using Square = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;

// Gram matrix of the rows sqrt(n_p) s_p': the products of the sparse parts
// come from the patterns met at each free position, the rest from each
// pattern's sum and reference term, formed in double.
template <class Scalar>
Square<Scalar> pattern_gram(const std::vector<PatternScore>& scores,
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
    Square<Scalar> G = Square<Scalar>::Zero(P, P);
    for (std::size_t f = 0; f + 1 < start.size(); ++f) {
        for (std::size_t x = start[f]; x < start[f + 1]; ++x) {
            poll_interrupt(x - start[f] + 1);
            for (std::size_t y = start[f]; y <= x; ++y) {
                G(pattern[x], pattern[y]) += static_cast<Scalar>(value[x] * value[y]);
            }
        }
    }
    const auto F = static_cast<double>(free_count);
    for (Eigen::Index j = 0; j < P; ++j) {
        poll_interrupt(static_cast<std::uint64_t>(P - j));
        const double root_j = std::sqrt(static_cast<double>(counts[static_cast<std::size_t>(j)]));
        for (Eigen::Index i = j; i < P; ++i) {
            const double product = static_cast<double>(G(i, j)) - reference[j] * sums[i] -
                                   reference[i] * sums[j] + reference[i] * reference[j] * F;
            G(i, j) = static_cast<Scalar>(
                std::sqrt(static_cast<double>(counts[static_cast<std::size_t>(i)])) * root_j * product);
            G(j, i) = G(i, j);
        }
    }
    return G;
}

template <class Scalar>
Square<Scalar> parameter_information(const std::vector<PatternScore>& scores,
                                     const std::vector<std::uint32_t>& pattern_counts,
                                     std::int64_t free_count) {
    const auto F = static_cast<Eigen::Index>(free_count);
    Square<Scalar> I = Square<Scalar>::Zero(F, F);
    // A pattern with the reference has s = w (a - r 1) with a zero off its own
    // positions, so its n s s' = n w^2 (a a' - r a 1' - r 1 a' + r^2 1 1'): the
    // dense part is gathered in double in one scalar and one vector and added
    // once at the end.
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
        // Down one column at a time, the positions ascending: the matrix is
        // far larger than the caches.
        const std::size_t size = score.free_positions.size();
        for (std::size_t x = 0; x < size; ++x) {
            for (std::size_t y = 0; y < size; ++y) {
                I(score.free_positions[y], score.free_positions[x]) +=
                    static_cast<Scalar>(w * (score.weights[y] * score.weights[x]));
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
        poll_interrupt(static_cast<std::uint64_t>(F));
        for (Eigen::Index a = 0; a < F; ++a) {
            I(a, b) = static_cast<Scalar>(static_cast<double>(I(a, b)) +
                                          (everywhere - (crossed[a] + crossed[b])));
        }
    }
    return I;
}

// The matrix that `dual` decomposes.
template <class Scalar>
Square<Scalar> information_matrix(const DualInformation& dual,
                                  const std::vector<std::uint32_t>& counts) {
    return dual.space == InformationSpace::parameters
               ? parameter_information<Scalar>(dual.scores, counts, dual.free_count)
               : pattern_gram<Scalar>(dual.scores, counts, dual.free_count);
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
    Eigen::MatrixXd apply(const Eigen::MatrixXd& X) const {
        poll_interrupt(work_ * static_cast<std::uint64_t>(X.cols()));
        return information_products(dual_, counts_, X);
    }
    void perform_op(const double* x, double* y) const {
        Eigen::Map<Eigen::VectorXd>(y, m_) = apply(Eigen::Map<const Eigen::MatrixXd>(x, m_, 1));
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

// A single column goes through the vector solve: the blocked one packs the
// whole factor for every call, which costs several times the solve itself.
template <class Scalar, class Block>
void triangular_solves(const Square<Scalar>& factor, Block& X) {
    const auto L = factor.template triangularView<Eigen::Lower>();
    if (X.cols() == 1) {
        Eigen::Map<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>> x(X.data(), X.rows());
        L.solveInPlace(x);
        L.adjoint().solveInPlace(x);
    } else {
        L.solveInPlace(X);
        L.adjoint().solveInPlace(X);
    }
}

// X := (L L')^{-1} X for the Cholesky factor L in the lower triangle of
// `factor`. A single-precision factor solves a copy of X scaled to its largest
// entry, so that no entry leaves the single range.
template <class Scalar>
void factor_solve(const Square<Scalar>& factor, Eigen::MatrixXd& X) {
    poll_interrupt(static_cast<std::uint64_t>(factor.rows() * factor.rows() * X.cols()));
    if constexpr (std::is_same_v<Scalar, double>) {
        triangular_solves(factor, X);
    } else {
        const double scale = X.cwiseAbs().maxCoeff();
        if (!(scale > 0) || !std::isfinite(scale)) {
            return;
        }
        Square<Scalar> narrow = (X / scale).template cast<Scalar>();
        triangular_solves(factor, narrow);
        X = narrow.template cast<double>() * scale;
    }
}

void shifted_solve(const ShiftedFactor& factor, Eigen::MatrixXd& X) {
    if (factor.single_precision.size() > 0) {
        factor_solve(factor.single_precision, X);
    } else {
        factor_solve(factor.double_precision, X);
    }
}

// Refines `solved` towards the X of A X = target, A applied by `apply`, each
// correction the preconditioned residual, until the corrections stop
// shrinking or reach rounding. Returns the size of the last correction found,
// relative to the solution.
template <class Apply, class Precondition>
double refine(const Eigen::MatrixXd& target, Eigen::MatrixXd& solved, const Apply& apply,
              const Precondition& precondition) {
    double previous = std::numeric_limits<double>::infinity();
    double size = 0.0;
    for (int step = 0; step < kRefinementSteps; ++step) {
        const Eigen::MatrixXd correction = precondition(target - apply(solved));
        size = correction.norm();
        if (!(size < previous)) {
            break;
        }
        solved += correction;
        previous = size;
        if (size <= std::numeric_limits<double>::epsilon() * solved.norm()) {
            break;
        }
    }
    const double scale = solved.norm();
    return scale > 0 ? size / scale : size;
}

// (M + mu I)^{-1} x through the Cholesky factor of M + mu I: Spectra's
// shift-invert operator at the shift -mu, which the factor fixes.
template <class Scalar>
class ShiftedSolve {
public:
    ShiftedSolve(const Square<Scalar>& factor, const ScoreProduct& product, double mu, double largest)
        : factor_(factor), product_(product), mu_(mu),
          rounding_(kRefinedRounding * std::numeric_limits<double>::epsilon() * (largest + mu) / mu) {}
    Eigen::Index rows() const { return factor_.rows(); }
    void set_shift(double /*sigma*/) {}
    void perform_op(const double* x, double* y) const {
        Eigen::MatrixXd out = Eigen::Map<const Eigen::MatrixXd>(x, rows(), 1);
        factor_solve(factor_, out);
        Eigen::Map<Eigen::VectorXd>(y, rows()) = out;
    }
    // X = (M + mu I)^{-1} B to double accuracy, refined against M + mu I
    // applied through the pattern scores; false when the refinement stops
    // above what rounding in double allows for the condition number of M + mu I.
    bool refined(const Eigen::MatrixXd& B, Eigen::MatrixXd& X) const {
        X = B;
        factor_solve(factor_, X);
        const double left = refine(
            B, X,
            [this](const Eigen::MatrixXd& Y) -> Eigen::MatrixXd { return product_.apply(Y) + mu_ * Y; },
            [this](Eigen::MatrixXd R) {
                factor_solve(factor_, R);
                return R;
            });
        return left <= rounding_ && X.allFinite();
    }

private:
    const Square<Scalar>& factor_;
    const ScoreProduct& product_;
    double mu_;
    double rounding_;
};

struct SmallEigenpairs {
    Eigen::VectorXd values;    // ascending
    Eigen::MatrixXd vectors;
    Eigen::MatrixXd products;  // M times the vectors
    Eigen::Index wanted = 0;   // how many values lie at or below the cut-off
};

// The `count` smallest Ritz pairs of M on the span of the orthonormal columns
// of `basis`, M applied through the pattern scores.
SmallEigenpairs rayleigh_ritz(const ScoreProduct& product, const Eigen::MatrixXd& basis,
                              Eigen::Index count, double c) {
    const Eigen::MatrixXd MB = product.apply(basis);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz(basis.transpose() * MB);
    const auto rotation = ritz.eigenvectors().leftCols(count);
    SmallEigenpairs out{ritz.eigenvalues().head(count), basis * rotation, MB * rotation, 0};
    out.wanted = static_cast<Eigen::Index>((out.values.array() <= c).count());
    return out;
}

// How far the pairs are from confirmed, as the largest ratio of a residual to
// what it may be; confirmed at most 1: the pairs at or below the cut-off are
// eigenpairs of M, at least kGuardColumns lie above it, and the first of those
// lies clearly above, as an eigenvalue lies within the residual of every Ritz
// value.
double ritz_excess(const SmallEigenpairs& pairs, double c, double tolerance) {
    const Eigen::Index wanted = pairs.wanted;
    if (wanted + kGuardColumns > pairs.values.size()) {
        return std::numeric_limits<double>::infinity();
    }
    double excess = 0.0;
    for (Eigen::Index i = 0; i <= wanted; ++i) {
        const double theta = pairs.values[i];
        const double residual = (pairs.products.col(i) - theta * pairs.vectors.col(i)).norm();
        const double allowed = i < wanted ? tolerance : 0.5 * (theta - c);
        const double ratio = residual / allowed;
        if (!(ratio <= excess)) {
            excess = std::isnan(ratio) || !(allowed > 0) ? std::numeric_limits<double>::infinity()
                                                         : ratio;
        }
    }
    return excess;
}

// Whether the blocks left cannot confirm the pairs though each shrank their
// excess twice as much, in logarithm, as the last block did: a growing Krylov
// space speeds up, so the last block's rate alone would give up too soon.
bool krylov_stalls(double before, double after, int grown) {
    const double rate = after / before;
    if (!(rate < 1)) {
        return true;
    }
    return grown + 0.5 * std::log(after) / -std::log(rate) > kKrylovBlocks;
}

// The eigenpairs of M nearest the shift, by Lanczos with `op`, then made Ritz
// pairs of M itself on the span of the Lanczos vectors. Empty when Lanczos
// does not converge or too many lie at or below c.
template <class Scalar>
std::optional<SmallEigenpairs> small_eigenpairs(ShiftedSolve<Scalar>& op,
                                                const ScoreProduct& product, double c, double mu,
                                                double tolerance, Eigen::Index null_count,
                                                Eigen::Index& lanczos_block) {
    const Eigen::Index m = product.rows();
    const Eigen::Index most = std::min(kLastBlock, m - 1);
    const Eigen::Index first = std::max({kFirstBlock, null_count + kGuardColumns, lanczos_block});
    for (Eigen::Index nev = std::min(first, most);; nev = std::min(2 * nev, most)) {
        Spectra::SymEigsShiftSolver<double, Spectra::LARGEST_MAGN, ShiftedSolve<Scalar>> solver(
            &op, nev, krylov_dimension(nev, kSmallBasis, m), -mu);
        solver.init();
        solver.compute(kLanczosRestarts, tolerance);
        if (solver.info() != Spectra::SUCCESSFUL || solver.eigenvalues().size() != nev) {
            return std::nullopt;
        }
        if ((solver.eigenvalues().array() <= c).count() + kGuardColumns > nev) {
            if (nev == most) {
                return std::nullopt;
            }
            continue;
        }
        lanczos_block = nev;
        return rayleigh_ritz(product, solver.eigenvectors(), nev, c);
    }
}

// The pairs at or below the cut-off, confirmed against M. A single-precision
// factor's solves differ from those with M + mu I by its rounding, far below
// the cut-off but above the accuracy asked of pairs at or below it: confirming
// such pairs costs more than the double factor does, so the single factor
// gives way as soon as its Lanczos pairs hold one, its cheaper runs having
// found the block that the double factor's run will need. Otherwise its pairs
// are improved by Rayleigh-Ritz on a block Krylov space of refined solves,
// grown from them until they are confirmed, at least one block, so that the
// refinement has been seen to reach double accuracy where the factor is least
// accurate. Empty when they are not confirmed by then.
template <class Scalar>
std::optional<SmallEigenpairs> cut_eigenpairs(ShiftedSolve<Scalar>& op, const ScoreProduct& product,
                                              double c, double mu, double largest,
                                              Eigen::Index null_count, Eigen::Index& lanczos_block) {
    constexpr bool single = !std::is_same_v<Scalar, double>;
    std::optional<SmallEigenpairs> small = small_eigenpairs(
        op, product, c, mu, single ? kSingleTolerance : kSmallTolerance, null_count, lanczos_block);
    if (!small || (single && small->wanted > 0)) {
        return std::nullopt;
    }
    const double tolerance = kRitzTolerance * largest;
    if constexpr (!single) {
        if (!(ritz_excess(*small, c, tolerance) <= 1)) {
            return std::nullopt;
        }
    } else {
        const Eigen::Index nev = small->values.size();
        Eigen::MatrixXd basis = small->vectors;
        Eigen::MatrixXd block = small->vectors;
        double excess = ritz_excess(*small, c, tolerance);
        double previous = std::numeric_limits<double>::infinity();
        for (int grown = 0; grown == 0 || !(excess <= 1); ++grown) {
            // The first block's excess still carries the factor's rounding,
            // so the rate is read from the second block on: a space that
            // shrinks the excess too slowly gives way early to the double
            // factor, whose Lanczos run costs less than the blocks left.
            if (grown >= 2 && krylov_stalls(previous, excess, grown)) {
                return std::nullopt;
            }
            Eigen::MatrixXd solved;
            // More at or below the cut-off than Lanczos counted asks for a
            // wider block, which the double factor's Lanczos run looks for.
            if (grown == kKrylovBlocks || small->wanted + kGuardColumns > nev ||
                !op.refined(block, solved)) {
                return std::nullopt;
            }
            const Eigen::Index width = basis.cols();
            basis.conservativeResize(Eigen::NoChange, width + nev);
            basis.rightCols(nev) = solved;
            basis = Eigen::HouseholderQR<Eigen::MatrixXd>(basis).householderQ() *
                    Eigen::MatrixXd::Identity(basis.rows(), width + nev);
            block = basis.rightCols(nev);
            small = rayleigh_ritz(product, basis, nev, c);
            previous = grown == 0 ? std::numeric_limits<double>::infinity() : excess;
            excess = ritz_excess(*small, c, tolerance);
        }
    }
    small->values.conservativeResize(small->wanted);
    small->vectors.conservativeResize(Eigen::NoChange, small->wanted);
    return small;
}

// What an attempt on the deflated route learns that holds for M in either
// precision, so that the double factor after a single one does not learn it
// again: M's largest eigenvalue and the Lanczos block that found enough pairs
// above the cut-off.
struct DeflationHints {
    std::optional<double> largest;
    Eigen::Index block = 0;
};

// The deflated route on the symmetric matrix M, which has at least null_count
// null eigenvalues. The shifted factor takes M's lower triangle in place, as a
// copy of M would cost as much writing as building it; the strict upper
// triangle and the diagonal kept aside still hold M. On success M moves into
// the factor; false leaves `out` untouched and a double M restored for the
// full decomposition (a single one is dropped).
template <class Scalar>
bool decompose_deflated(Square<Scalar>& M, const std::vector<std::uint32_t>& counts, double rho,
                        Eigen::Index null_count, DeflationHints& hints, DualInformation& out) {
    const ScoreProduct product(out, counts, M.rows());
    if (!hints.largest) {
        hints.largest = largest_eigenvalue(product);
    }
    const std::optional<double>& largest = hints.largest;
    if (!largest) {
        return false;
    }
    const double c = rho * *largest;
    const double mu = kShiftShare * c;
    const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> diagonal = M.diagonal();
    M.diagonal().array() += static_cast<Scalar>(mu);
    const Eigen::LLT<Eigen::Ref<Square<Scalar>>> shifted(M);
    std::optional<SmallEigenpairs> small;
    if (shifted.info() == Eigen::Success && M.allFinite()) {
        ShiftedSolve<Scalar> op(M, product, mu, *largest);
        small = cut_eigenpairs(op, product, c, mu, *largest, null_count, hints.block);
    }
    // Fewer than the known null eigenvalues means Lanczos missed copies of one.
    if (!small || small->values.size() < null_count || !small->values.allFinite() ||
        !small->vectors.allFinite()) {
        if constexpr (std::is_same_v<Scalar, double>) {
            for (Eigen::Index j = 0; j + 1 < M.cols(); ++j) {
                M.col(j).tail(M.rows() - j - 1) = M.row(j).tail(M.cols() - j - 1).transpose();
            }
            M.diagonal() = diagonal;
        }
        return false;
    }
    out.eigenvalues = std::move(small->values);
    out.eigenvectors = std::move(small->vectors);
    if constexpr (std::is_same_v<Scalar, double>) {
        out.shifted_factor.double_precision = std::move(M);
    } else {
        out.shifted_factor.single_precision = std::move(M);
    }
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
    auto project = [&V](Eigen::MatrixXd& X) { X.noalias() -= V * (V.transpose() * X); };
    auto kept_solve = [&](Eigen::MatrixXd X) {
        project(X);
        shifted_solve(dual.shifted_factor, X);
        project(X);
        return X;
    };
    KeptSolve out{Y, Eigen::MatrixXd()};
    project(out.projected);
    out.solved = kept_solve(out.projected);
    refine(
        out.projected, out.solved,
        [&](const Eigen::MatrixXd& X) { return information_products(dual, counts, X); }, kept_solve);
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
    return parameter_information<double>(scores, pattern_counts, free_count);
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
    // Every route may end in the full decomposition in double.
    require_memory(checked_product(checked_product(side, side), 2), sizeof(double));
    // A matrix larger than the rank of A has at least the difference as null eigenvalues.
    const auto m = static_cast<Eigen::Index>(side);
    const Eigen::Index null_count = m - std::min<Eigen::Index>(P, dual.free_count);
    const bool try_deflated = route != InformationRoute::full && rho >= kDeflatedRcond &&
                              null_count + kGuardColumns <= std::min(kLastBlock, m) &&
                              (route == InformationRoute::deflated || m >= kDeflatedFrom);
    DeflationHints hints;
    // A single-precision factor gives way to eigenvalues at or below the
    // cut-off (cut_eigenpairs), so a matrix with null eigenvalues goes to
    // the double factor at once.
    if (try_deflated && null_count == 0) {
        Eigen::MatrixXf single = information_matrix<float>(dual, pattern_counts);
        if (single.allFinite() &&
            decompose_deflated(single, pattern_counts, rho, null_count, hints, dual)) {
            return dual;
        }
    }
    Eigen::MatrixXd matrix = information_matrix<double>(dual, pattern_counts);
    if (!matrix.allFinite()) {
        return Error::numerical_error;
    }
    if (try_deflated && decompose_deflated(matrix, pattern_counts, rho, null_count, hints, dual)) {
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
