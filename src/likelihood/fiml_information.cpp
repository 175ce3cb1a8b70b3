#include "likelihood/fiml_information.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/thresholds.h"

namespace zentroval::detail {

namespace {

// |F_i intersect F_j| of two ascending lists.
std::int64_t common_count(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    std::int64_t count = 0;
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            ++count;
            ++i;
            ++j;
        }
    }
    return count;
}

Eigen::MatrixXd pattern_gram(const std::vector<PatternScore>& scores,
                             const CategoricalPatternTable& table, std::int64_t free_count) {
    const auto P = static_cast<Eigen::Index>(scores.size());
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(P, P);
    for (Eigen::Index i = 0; i < P; ++i) {
        const PatternScore& si = scores[i];
        if (si.inverse_probability == 0.0) {
            continue;
        }
        const auto fi = static_cast<std::int64_t>(si.free_positions.size());
        const double root_i = std::sqrt(static_cast<double>(table.pattern_counts[i]));
        for (Eigen::Index j = 0; j <= i; ++j) {
            const PatternScore& sj = scores[j];
            if (sj.inverse_probability == 0.0) {
                continue;
            }
            const auto fj = static_cast<std::int64_t>(sj.free_positions.size());
            std::int64_t w = common_count(si.free_positions, sj.free_positions);
            if (si.has_reference && sj.has_reference) {
                w += free_count - fi - fj;
            } else if (si.has_reference) {
                w -= fj;
            } else if (sj.has_reference) {
                w -= fi;
            }
            const double value = root_i * std::sqrt(static_cast<double>(table.pattern_counts[j])) *
                                 static_cast<double>(w) * si.inverse_probability *
                                 sj.inverse_probability;
            G(i, j) = value;
            G(j, i) = value;
        }
    }
    return G;
}

// Decomposes a symmetric matrix, released before the eigenvectors are copied
// out so that at most two matrices of its size are alive at once.
Check decompose(Eigen::MatrixXd matrix, DualInformation& out) {
    if (!matrix.allFinite()) {
        return Error::numerical_error;
    }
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

double relative_cutoff(double info_rcond) {
    return std::isfinite(info_rcond) && info_rcond > 0 ? info_rcond : 0.0;
}

// Rows p of A M, A the P by (S - 1) matrix of rows sqrt(n_p) s_p'.
Eigen::MatrixXd pattern_products(const std::vector<PatternScore>& scores,
                                 const CategoricalPatternTable& table, const Eigen::MatrixXd& M) {
    const Eigen::RowVectorXd totals = M.colwise().sum();
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(scores.size()), M.cols());
    Eigen::RowVectorXd t(M.cols());
    for (std::size_t p = 0; p < scores.size(); ++p) {
        const PatternScore& score = scores[p];
        if (score.inverse_probability == 0.0) {
            continue;
        }
        t.setZero();
        for (std::int64_t f : score.free_positions) {
            t += M.row(f);
        }
        if (score.has_reference) {
            t -= totals;
        }
        t *= score.inverse_probability;
        out.row(static_cast<Eigen::Index>(p)) =
            std::sqrt(static_cast<double>(table.pattern_counts[p])) * t;
    }
    return out;
}

struct Directions {
    Eigen::ArrayXd wide;
    Eigen::ArrayXd kept;
    Eigen::ArrayXd q;
    Eigen::MatrixXd W;  // P by k
};

// Eigenpairs of the pattern Gram matrix: z = B'v carries sqrt(lambda) times the
// projection of the reduced gradient on the matching information direction.
Directions pattern_directions(const DualInformation& dual, const Eigen::MatrixXd& B) {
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
    return out;
}

// Eigenpairs of the information itself: y = u'D, so z^2 / lambda^2 = y^2 / lambda,
// z^2 / lambda = y^2, and W = A H with H the cut pseudo-inverse applied to D.
Directions parameter_directions(const DualInformation& dual, const CategoricalPatternTable& table,
                                const Eigen::MatrixXd& D) {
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
    out.W = pattern_products(dual.scores, table, H);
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

std::vector<PatternScore> compute_pattern_scores(const CategoricalEmFit& fit,
                                                 const CategoricalPatternTable& table,
                                                 std::int64_t reference) {
    const auto& support = fit.support;
    std::vector<PatternScore> scores(table.pattern_counts.size());
    std::vector<std::int64_t> positions;
    for (std::size_t p = 0; p < scores.size(); ++p) {
        double mass = 0.0;
        bool has_reference = false;
        positions.clear();
        const std::uint64_t* cell = table.cells.data() + table.first_cell[p];
        for (std::uint32_t k = 0; k < table.cell_counts[p]; ++k) {
            const auto at = std::lower_bound(support.begin(), support.end(), cell[k]);
            if (at == support.end() || *at != cell[k]) {
                continue;
            }
            const auto j = static_cast<std::int64_t>(at - support.begin());
            mass += fit.probabilities[j];
            if (j == reference) {
                has_reference = true;
            } else {
                positions.push_back(j > reference ? j - 1 : j);
            }
        }
        if (mass > kLikelihoodZero) {
            std::sort(positions.begin(), positions.end());
            positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
            scores[p] = PatternScore{has_reference, 1.0 / mass, positions};
        }
    }
    return scores;
}

Eigen::MatrixXd compute_parameter_information(const std::vector<PatternScore>& scores,
                                              const CategoricalPatternTable& table,
                                              std::int64_t free_count) {
    const auto F = static_cast<Eigen::Index>(free_count);
    Eigen::MatrixXd I = Eigen::MatrixXd::Zero(F, F);
    // A pattern with the reference has s = -inverse_probability * 1 off F, so
    // its n s s' = w (1 - 1_F)(1 - 1_F)': the dense part is gathered in one
    // scalar and one vector and added once at the end.
    double everywhere = 0.0;
    Eigen::VectorXd crossed = Eigen::VectorXd::Zero(F);
    for (std::size_t p = 0; p < scores.size(); ++p) {
        const PatternScore& score = scores[p];
        if (score.inverse_probability == 0.0) {
            continue;
        }
        const double w = static_cast<double>(table.pattern_counts[p]) *
                         score.inverse_probability * score.inverse_probability;
        for (std::int64_t a : score.free_positions) {
            for (std::int64_t b : score.free_positions) {
                I(a, b) += w;
            }
        }
        if (score.has_reference) {
            everywhere += w;
            for (std::int64_t a : score.free_positions) {
                crossed[a] += w;
            }
        }
    }
    I.array() += everywhere;
    I.rowwise() -= crossed.transpose();
    I.colwise() -= crossed;
    const Eigen::MatrixXd symmetric = 0.5 * (I + I.transpose());
    return symmetric;
}

Result<DualInformation> compute_dual_information(const CategoricalEmFit& fit,
                                                 const CategoricalPatternTable& table,
                                                 const EmOptions& options, InformationSpace space) {
    DualInformation dual;
    const Eigen::Index S = fit.probabilities.size();
    if (S < 2) {
        return dual;
    }
    dual.reference = find_reference_cell(fit.probabilities);
    dual.free_count = S - 1;
    dual.scores = compute_pattern_scores(fit, table, dual.reference);

    const double rho = relative_cutoff(options.info_rcond);
    const auto P = static_cast<std::int64_t>(dual.scores.size());
    if (space == InformationSpace::automatic) {
        space = rho >= kInformationRouteRcond && dual.free_count < P
                    ? InformationSpace::parameters
                    : InformationSpace::patterns;
    }
    dual.space = space;
    const Check failed =
        space == InformationSpace::parameters
            ? decompose(compute_parameter_information(dual.scores, table, dual.free_count), dual)
            : decompose(pattern_gram(dual.scores, table, dual.free_count), dual);
    if (failed) {
        return *failed;
    }
    const double largest = dual.eigenvalues.size() > 0 ? dual.eigenvalues.maxCoeff() : 0.0;
    dual.cutoff = std::isfinite(largest) && largest > 0 ? rho * largest : 0.0;
    return dual;
}

Result<FimlVariance> compute_fiml_variance(const CategoricalPatternTable& table,
                                           const CategoricalEmFit& fit,
                                           const DualInformation& dual,
                                           const Eigen::Ref<const Eigen::MatrixXd>& gradient) {
    const Eigen::Index S = fit.probabilities.size();
    if (gradient.cols() != S) {
        return Error::numerical_error;
    }
    const Eigen::Index k = gradient.rows();
    const auto n = static_cast<Eigen::Index>(table.item_pattern.size());
    FimlVariance out{Eigen::MatrixXd::Zero(k, k), Eigen::MatrixXd::Zero(n, k),
                     Eigen::VectorXd::Zero(k), Eigen::VectorXd::Ones(k)};
    if (S < 2 || dual.free_count < 1 || k == 0) {
        return out;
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
    const Eigen::MatrixXd B = pattern_products(dual.scores, table, D);
    if (!B.allFinite()) {
        return Error::numerical_error;
    }

    const Directions directions = dual.space == InformationSpace::parameters
                                      ? parameter_directions(dual, table, D)
                                      : pattern_directions(dual, B);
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
        const std::uint32_t p = table.item_pattern[static_cast<std::size_t>(s)];
        const double root = std::sqrt(static_cast<double>(table.pattern_counts[p]));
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

}  // namespace zentroval::detail
