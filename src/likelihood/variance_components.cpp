#include "likelihood/variance_components.h"

#include <cmath>
#include <cstdint>
#include <map>

#include "core/interrupt.h"
#include "core/options.h"
#include "core/thresholds.h"

namespace zentroval::detail {

namespace {

// Vectors over a pattern's observed raters are K x o matrices, one column per
// rater, zero at the components it does not show.
using Field = Eigen::MatrixXd;

// One vech slot of a K x K symmetric matrix, row >= col; its direction is the
// symmetric unit matrix with ones at (row, col) and (col, row).
struct Slot {
    Eigen::Index row;
    Eigen::Index col;
};

std::vector<Slot> vech_slots(Eigen::Index K) {
    std::vector<Slot> slots;
    for (Eigen::Index col = 0; col < K; ++col) {
        for (Eigen::Index row = col; row < K; ++row) {
            slots.push_back({row, col});
        }
    }
    return slots;
}

// Delta y for the slot's direction Delta.
template <class In, class Out>
void apply_direction(const Slot& s, const In& y, Out&& out) {
    out.setZero();
    if (s.row == s.col) {
        out[s.row] = y[s.row];
    } else {
        out[s.row] = y[s.col];
        out[s.col] = y[s.row];
    }
}

// x' Delta y
template <class X, class Y>
double direction_form(const Slot& s, const X& x, const Y& y) {
    return s.row == s.col ? x[s.row] * y[s.row] : x[s.row] * y[s.col] + x[s.col] * y[s.row];
}

// tr(Delta M)
double direction_trace(const Slot& s, const Eigen::MatrixXd& M) {
    return s.row == s.col ? M(s.row, s.row) : M(s.row, s.col) + M(s.col, s.row);
}

// tr(X Delta_a Y Delta_b), from tr(X E_ij Y E_kl) = X(l, i) Y(j, k) over the
// one or two unit entries (i, j) of Delta_a and (k, l) of Delta_b.
template <class X, class Y>
double direction_pair_trace(const X& x, const Slot& a, const Y& y, const Slot& b) {
    const Eigen::Index ai[2] = {a.row, a.col};
    const Eigen::Index bi[2] = {b.row, b.col};
    const int a_entries = a.row == a.col ? 1 : 2;
    const int b_entries = b.row == b.col ? 1 : 2;
    double trace = 0.0;
    for (int u = 0; u < a_entries; ++u) {
        const Eigen::Index i = ai[u];
        const Eigen::Index j = ai[1 - u];
        for (int v = 0; v < b_entries; ++v) {
            const Eigen::Index k = bi[v];
            const Eigen::Index l = bi[1 - v];
            trace += x(l, i) * y(j, k);
        }
    }
    return trace;
}

// The inverse of one observed block, Sigma_OO = D + U G U' with D the
// rater-diagonal part: D^-1 - D^-1 U H U' D^-1 with H = (I + G N0)^-1 G and
// N0 = U' D^-1 U. F holds the inverse of each group's error block, K x K with
// zeros outside the group's components; it never needs G to be invertible.
struct BlockFactors {
    Eigen::MatrixXd G;
    Eigen::MatrixXd E;
    std::vector<Eigen::MatrixXd> set_inverse;  // per component set of the data
    std::vector<Eigen::MatrixXd> F;            // per group of the pattern
    std::vector<Eigen::MatrixXd> FH;           // F_g H
    Eigen::MatrixXd N0;
    Eigen::MatrixXd H;
    Eigen::MatrixXd Y;  // scratch
    Eigen::FullPivLU<Eigen::MatrixXd> lu;
};

// The sum of |M(k, column)| over the rows k a group shows.
double group_column_sum(const Eigen::MatrixXd& matrix, const IndexList& rows, Eigen::Index column) {
    double sum = 0.0;
    for (std::int32_t k : rows) {
        sum += std::abs(matrix(k, column));
    }
    return sum;
}

// The exact 1-norm condition of Sigma_OO from its factors: a column of Sigma_OO
// or of its inverse is one rater's, and its sum over the other raters goes
// group by group.
double observed_block_rcond(const PatternLayout& layout, const std::vector<IndexList>& sets,
                            BlockFactors& f) {
    const auto groups = layout.groups.size();
    const auto shown = [&](std::size_t g) -> const IndexList& {
        return sets[static_cast<std::size_t>(layout.groups[g])];
    };
    for (std::size_t c = 0; c < groups; ++c) {
        f.FH[c].noalias() = f.F[c] * f.H;
    }
    double norm = 0.0;
    double inverse_norm = 0.0;
    for (std::size_t s = 0; s < groups; ++s) {
        const IndexList& own = shown(s);
        for (std::int32_t l : own) {
            double column = 0.0;
            double inverse_column = 0.0;
            for (std::size_t c = 0; c < groups; ++c) {
                const double others = layout.group_sizes[c] - (c == s ? 1.0 : 0.0);
                column += others * group_column_sum(f.G, shown(c), l);
                f.Y.noalias() = f.FH[c] * f.F[s];
                inverse_column += others * group_column_sum(f.Y, shown(c), l);
                if (c == s) {
                    for (std::int32_t k : own) {
                        column += std::abs(f.G(k, l) + f.E(k, l));
                        inverse_column += std::abs(f.F[s](k, l) - f.Y(k, l));
                    }
                }
            }
            norm = std::max(norm, column);
            inverse_norm = std::max(inverse_norm, inverse_column);
        }
    }
    return 1.0 / (norm * inverse_norm);
}

// Takes the model into f, with the inverse of the error block of every
// component set, K x K with zeros outside the set; one that is not positive
// definite is singular_covariance.
Check set_model(const VarianceComponents& model, const std::vector<IndexList>& sets, BlockFactors& f) {
    const Eigen::Index K = model.E.rows();
    f.G = model.G;
    f.E = model.E;
    f.set_inverse.resize(sets.size());
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const IndexList& C = sets[s];
        const auto c = static_cast<Eigen::Index>(C.size());
        const Eigen::LLT<Eigen::MatrixXd> llt(select_block(model.E, C, C));
        if (llt.info() != Eigen::Success) {
            return Error::singular_covariance;
        }
        const Eigen::MatrixXd inverse = llt.solve(Eigen::MatrixXd::Identity(c, c));
        if (!inverse.allFinite()) {
            return Error::singular_covariance;
        }
        f.set_inverse[s].setZero(K, K);
        for (Eigen::Index b = 0; b < c; ++b) {
            for (Eigen::Index a = 0; a < c; ++a) {
                f.set_inverse[s](C[a], C[b]) = inverse(a, b);
            }
        }
    }
    f.N0.resize(K, K);
    f.H.resize(K, K);
    f.Y.resize(K, K);
    f.lu = Eigen::FullPivLU<Eigen::MatrixXd>(K, K);
    return std::nullopt;
}

Check factor_block(const PatternLayout& layout, const std::vector<IndexList>& sets, BlockFactors& f) {
    const Eigen::Index K = f.G.rows();
    const std::size_t groups = layout.groups.size();
    if (f.F.size() < groups) {
        f.F.resize(groups, f.N0);
        f.FH.resize(groups, f.N0);
    }
    f.N0.setZero();
    for (std::size_t g = 0; g < groups; ++g) {
        f.F[g] = f.set_inverse[static_cast<std::size_t>(layout.groups[g])];
        f.N0.noalias() += layout.group_sizes[g] * f.F[g];
    }
    f.Y.noalias() = f.G * f.N0;
    f.Y.diagonal().array() += 1.0;
    f.lu.compute(f.Y);
    f.lu.setThreshold(kLikelihoodZero);
    if (f.lu.rank() < K) {
        return Error::singular_covariance;
    }
    f.H.noalias() = f.lu.solve(f.G);
    if (!f.H.allFinite()) {
        return Error::singular_covariance;
    }
    const double rcond = observed_block_rcond(layout, sets, f);
    if (!std::isfinite(rcond) || rcond <= kLikelihoodZero) {
        return Error::singular_covariance;
    }
    return std::nullopt;
}

// Sigma_OO^-1 y: F_g (y_j - H sum_j' F_g' y_j') for the rater in column j.
// The products are K x K by K, too small for a blocked kernel to pay.
void apply_inverse(const PatternLayout& layout, const BlockFactors& f, const Field& y, Field& out,
                   Eigen::VectorXd& delta, Eigen::VectorXd& h) {
    delta.setZero();
    const auto o = static_cast<Eigen::Index>(layout.raters.size());
    for (Eigen::Index j = 0; j < o; ++j) {
        delta.noalias() += f.F[static_cast<std::size_t>(layout.raters[j].group)].lazyProduct(y.col(j));
    }
    h.noalias() = f.H.lazyProduct(delta);
    for (Eigen::Index j = 0; j < o; ++j) {
        const Eigen::MatrixXd& F = f.F[static_cast<std::size_t>(layout.raters[j].group)];
        out.col(j).noalias() = F.lazyProduct(y.col(j) - h);
    }
}

// dSigma_OO/dtheta y for a covariance parameter: under G the direction acts on
// the sum over raters, under E on each rater alone. Entries at components a
// rater does not show are left in: every caller multiplies by F, or takes an
// inner product with a field that is zero there.
void apply_derivative(const Slot& s, bool within, const Field& y, Field& out, Eigen::VectorXd& sum) {
    const Eigen::Index o = y.cols();
    if (within) {
        for (Eigen::Index j = 0; j < o; ++j) {
            apply_direction(s, y.col(j), out.col(j));
        }
        return;
    }
    sum.noalias() = y.rowwise().sum();
    apply_direction(s, sum, out.col(0));
    for (Eigen::Index j = 1; j < o; ++j) {
        out.col(j) = out.col(0);
    }
}

// The deviations of subject t of the pattern from its means.
void fill_deviations(const MissingPattern& pattern, const PatternLayout& layout,
                     const Eigen::Ref<const Eigen::VectorXd>& mu, Eigen::Index t, Eigen::Index K,
                     Field& w) {
    const auto o = static_cast<Eigen::Index>(layout.raters.size());
    w.setZero(K, o);
    for (Eigen::Index j = 0; j < o; ++j) {
        const ObservedRater& r = layout.raters[j];
        for (std::int32_t a = r.first; a < r.first + r.count; ++a) {
            const std::int32_t column = pattern.observed[a];
            w(column - r.rater * K, j) = pattern.data(t, a) - mu[column];
        }
    }
}

// Walks every subject of every pattern with its deviations, Sigma_OO^-1 times
// them (z), the pattern's factors, and, once per pattern before its subjects,
// begin(pattern, layout, factors), and after them finish(layout, factors).
// visit(row, layout, factors, z).
template <class Begin, class Visit, class Finish>
Check for_each_subject(const Eigen::Ref<const Eigen::VectorXd>& mu, const VarianceComponents& model,
                       const std::vector<MissingPattern>& patterns, const ComponentData& data,
                       Begin&& begin, Visit&& visit, Finish&& finish) {
    const Eigen::Index K = data.K;
    BlockFactors f;
    if (const Check failed = set_model(model, data.component_sets, f)) {
        return *failed;
    }
    Field w;
    Field z;
    Eigen::VectorXd delta(K);
    Eigen::VectorXd h(K);
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const MissingPattern& pattern = patterns[p];
        const PatternLayout& layout = data.layouts[p];
        const auto o = static_cast<Eigen::Index>(layout.raters.size());
        poll_interrupt(layout.groups.size() * layout.groups.size() * static_cast<std::uint64_t>(K * K * K) + 1);
        if (const Check failed = factor_block(layout, data.component_sets, f)) {
            return *failed;
        }
        begin(pattern, layout, f);
        z.resize(K, o);
        for (Eigen::Index t = 0; t < static_cast<Eigen::Index>(pattern.rows.size()); ++t) {
            poll_interrupt(static_cast<std::uint64_t>(o * K * K + 1));
            fill_deviations(pattern, layout, mu, t, K, w);
            apply_inverse(layout, f, w, z, delta, h);
            visit(pattern.rows[t], layout, f, z);
        }
        finish(layout, f);
    }
    return std::nullopt;
}

// The gradient of one subject's log-likelihood in the covariance parameters,
// from z = Sigma_OO^-1 (x_O - mu_O): 1/2 (z' A z - tr(Sigma_OO^-1 A)) for each
// direction A, the traces being tr(Delta N) under G and tr(Delta Nd) under E.
struct CovarianceScoreTerms {
    Eigen::MatrixXd N;   // U' Sigma_OO^-1 U
    Eigen::MatrixXd Nd;  // sum of the rater-diagonal blocks of Sigma_OO^-1
};

void fill_score_terms(const PatternLayout& layout, const BlockFactors& f, CovarianceScoreTerms& t) {
    t.N.noalias() = f.N0 - f.N0 * f.H * f.N0;
    t.Nd.setZero(f.N0.rows(), f.N0.cols());
    for (std::size_t g = 0; g < layout.groups.size(); ++g) {
        t.Nd.noalias() += layout.group_sizes[g] * (f.F[g] - f.F[g] * f.H * f.F[g]);
    }
}

void covariance_scores(const std::vector<Slot>& slots, const CovarianceScoreTerms& t, const Field& z,
                       Eigen::VectorXd& v, Eigen::Ref<Eigen::VectorXd> out) {
    const auto half = static_cast<Eigen::Index>(slots.size());
    v.noalias() = z.rowwise().sum();
    for (Eigen::Index a = 0; a < half; ++a) {
        const Slot& s = slots[static_cast<std::size_t>(a)];
        double within = 0.0;
        for (Eigen::Index j = 0; j < z.cols(); ++j) {
            within += direction_form(s, z.col(j), z.col(j));
        }
        out[a] = 0.5 * (direction_form(s, v, v) - direction_trace(s, t.N));
        out[half + a] = 0.5 * (within - direction_trace(s, t.Nd));
    }
}

}  // namespace

ComponentData prepare_component_data(const std::vector<MissingPattern>& patterns, Eigen::Index L,
                                     int K) {
    ComponentData data;
    data.K = K;
    data.raters = L / K;
    data.complete_sums = Eigen::VectorXd::Zero(L);
    data.complete_same = Eigen::MatrixXd::Zero(K, K);
    data.complete_all = Eigen::MatrixXd::Zero(K, K);
    data.layouts.resize(patterns.size());
    std::map<IndexList, std::int32_t> set_ids;
    Eigen::VectorXd total(K);
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const MissingPattern& pattern = patterns[p];
        PatternLayout& layout = data.layouts[p];
        const auto o = static_cast<std::int32_t>(pattern.observed.size());
        for (std::int32_t a = 0; a < o;) {
            ObservedRater rater;
            rater.rater = pattern.observed[a] / K;
            rater.first = a;
            IndexList shown;
            while (a < o && pattern.observed[a] / K == rater.rater) {
                shown.push_back(pattern.observed[a] % K);
                ++a;
            }
            rater.count = a - rater.first;
            const auto [entry, added] =
                set_ids.try_emplace(shown, static_cast<std::int32_t>(data.component_sets.size()));
            if (added) {
                data.component_sets.push_back(std::move(shown));
            }
            std::size_t g = 0;
            while (g < layout.groups.size() && layout.groups[g] != entry->second) {
                ++g;
            }
            if (g == layout.groups.size()) {
                layout.groups.push_back(entry->second);
                layout.group_sizes.push_back(0.0);
            }
            layout.group_sizes[g] += 1.0;
            rater.group = static_cast<std::int32_t>(g);
            layout.raters.push_back(rater);
        }
        if (!pattern.missing.empty()) {
            continue;
        }
        data.complete_sums += pattern.sums;
        for (Eigen::Index t = 0; t < static_cast<Eigen::Index>(pattern.rows.size()); ++t) {
            poll_interrupt(static_cast<std::uint64_t>(L * K));
            total.setZero();
            for (Eigen::Index r = 0; r < data.raters; ++r) {
                const auto x = pattern.data.row(t).segment(r * K, K).transpose();
                total += x;
                data.complete_same.noalias() += x * x.transpose();
            }
            data.complete_all.noalias() += total * total.transpose();
        }
    }
    return data;
}

namespace {

Check component_moments(const std::vector<MissingPattern>& patterns, const ComponentData& data,
                        const Eigen::Ref<const Eigen::VectorXd>& mu, const VarianceComponents& model,
                        ComponentMoments& out) {
    const Eigen::Index K = data.K;
    const Eigen::Index R = data.raters;
    const Eigen::Map<const Eigen::MatrixXd> means(mu.data(), K, R);
    const Eigen::VectorXd mu_sum = means.rowwise().sum();
    const Eigen::MatrixXd mu_squares = means * means.transpose();
    BlockFactors f;
    if (const Check failed = set_model(model, data.component_sets, f)) {
        return *failed;
    }
    const Eigen::MatrixXd& E = f.E;
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(K, K);
    out.first = data.complete_sums;
    out.same_rater = data.complete_same;
    out.all_pairs = data.complete_all;
    Eigen::VectorXd shift = Eigen::VectorXd::Zero(K);  // summed conditional mean of the shared part
    double incomplete = 0.0;                            // subjects with a rating missing

    std::vector<Eigen::MatrixXd> EF;  // E F_g
    std::vector<Eigen::MatrixXd> P;   // I - E F_g
    Field w;
    Field fitted_sum;
    Eigen::VectorXd delta(K), bhat(K), what(K), y(K), bsum(K), ysum(K), mu_seen(K), mu_unseen(K);
    Eigen::MatrixXd same(K, K), all(K, K), WW(K, K), BB(K, K), YY(K, K), P_total(K, K);
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const MissingPattern& pattern = patterns[p];
        if (pattern.missing.empty()) {
            continue;
        }
        const PatternLayout& layout = data.layouts[p];
        const auto o = static_cast<Eigen::Index>(layout.raters.size());
        const auto rows = static_cast<Eigen::Index>(pattern.rows.size());
        const double count = static_cast<double>(rows);
        const double unseen = static_cast<double>(R - o);
        poll_interrupt(layout.groups.size() * layout.groups.size() * static_cast<std::uint64_t>(K * K * K) + 1);
        if (const Check failed = factor_block(layout, data.component_sets, f)) {
            return *failed;
        }
        const std::size_t groups = layout.groups.size();
        const auto full = [&](std::size_t g) {
            return static_cast<Eigen::Index>(data.component_sets[static_cast<std::size_t>(layout.groups[g])].size()) == K;
        };
        if (EF.size() < groups) {
            EF.resize(groups, I);
            P.resize(groups, I);
        }
        // The conditional covariance part, the same for every subject of the
        // pattern: a rater of group g given the ratings is P_g b + E F_g w_r +
        // e with b the shared part, Var(b | x_O) = H, and Var(e) = E - E F_g E.
        same = unseen * (f.H + E);
        for (std::size_t g = 0; g < groups; ++g) {
            EF[g].noalias() = E * f.F[g];
            P[g] = I - EF[g];
            if (!full(g)) {
                same.noalias() += layout.group_sizes[g] * (P[g] * f.H * P[g].transpose() + E - EF[g] * E);
            }
        }
        P_total = static_cast<double>(R) * I;
        P_total.noalias() -= E * f.N0;
        f.Y.noalias() = P_total * f.H;
        all.noalias() = f.Y * P_total.transpose();
        all += static_cast<double>(R) * E;
        f.Y.noalias() = E * f.N0;
        all.noalias() -= f.Y * E;
        out.same_rater.noalias() += count * (same + mu_squares);
        out.all_pairs.noalias() += count * (all + mu_sum * mu_sum.transpose());

        mu_seen.setZero();
        for (const ObservedRater& r : layout.raters) {
            mu_seen += means.col(r.rater);
        }
        mu_unseen = mu_sum - mu_seen;
        fitted_sum.setZero(K, o);
        bsum.setZero();
        ysum.setZero();
        WW.setZero();
        BB.setZero();
        YY.setZero();
        for (Eigen::Index t = 0; t < rows; ++t) {
            poll_interrupt(static_cast<std::uint64_t>(o * K * K + 1));
            fill_deviations(pattern, layout, mu, t, K, w);
            delta.setZero();
            for (Eigen::Index j = 0; j < o; ++j) {
                delta.noalias() += f.F[static_cast<std::size_t>(layout.raters[j].group)].lazyProduct(w.col(j));
            }
            bhat.noalias() = f.H.lazyProduct(delta);
            y = unseen * bhat;
            for (Eigen::Index j = 0; j < o; ++j) {
                const auto g = static_cast<std::size_t>(layout.raters[j].group);
                if (full(g)) {
                    what = w.col(j);
                } else {
                    what.noalias() = P[g].lazyProduct(bhat);
                    what.noalias() += EF[g].lazyProduct(w.col(j));
                }
                fitted_sum.col(j) += what;
                WW.noalias() += what * what.transpose();
                y += what;
            }
            bsum += bhat;
            BB.noalias() += bhat * bhat.transpose();
            ysum += y;
            YY.noalias() += y * y.transpose();
        }
        same.noalias() = WW + unseen * BB + mu_unseen * bsum.transpose();
        for (Eigen::Index j = 0; j < o; ++j) {
            const ObservedRater& r = layout.raters[j];
            same.noalias() += means.col(r.rater) * fitted_sum.col(j).transpose();
            out.first.segment(Eigen::Index{r.rater} * K, K) += fitted_sum.col(j) - bsum;
        }
        out.same_rater += same + same.transpose() - WW - unseen * BB;
        out.all_pairs.noalias() += mu_sum * ysum.transpose() + ysum * mu_sum.transpose() + YY;
        shift += bsum;
        incomplete += count;
    }
    // A rater not seen in a pattern has conditional mean mu_r + bhat there;
    // the seen ones took their bhat back out above.
    for (Eigen::Index r = 0; r < R; ++r) {
        out.first.segment(r * K, K) += incomplete * means.col(r) + shift;
    }
    return std::nullopt;
}

// Under one component every seen rater shows its rating and the observed
// block is e I + g J: the same E-step in scalars, the form the many-rater
// fits spend their time in.
Check compound_moments(const std::vector<MissingPattern>& patterns, const ComponentData& data,
                       const Eigen::Ref<const Eigen::VectorXd>& mu, const VarianceComponents& model,
                       ComponentMoments& out) {
    const auto R = static_cast<double>(data.raters);
    const double g = model.G(0, 0);
    const double e = model.E(0, 0);
    if (!std::isfinite(g) || !std::isfinite(e) || !(e > 0.0)) {
        return Error::singular_covariance;
    }
    const double f = 1.0 / e;
    const double mu_sum = mu.sum();
    const double mu_squares = mu.squaredNorm();
    out.first = data.complete_sums;
    double same_total = data.complete_same(0, 0);
    double all_total = data.complete_all(0, 0);
    double shift = 0.0;
    double incomplete = 0.0;
    std::vector<double> w;
    std::vector<double> fitted_sum;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const MissingPattern& pattern = patterns[p];
        if (pattern.missing.empty()) {
            continue;
        }
        const IndexList& O = pattern.observed;
        const std::size_t o = O.size();
        const auto rows = static_cast<Eigen::Index>(pattern.rows.size());
        const double count = static_cast<double>(rows);
        const double seen = static_cast<double>(o);
        const double unseen = R - seen;
        poll_interrupt(1);
        const double N0 = seen * f;
        const double H = g / (1.0 + g * N0);
        const double norm = (seen - 1.0) * std::abs(g) + std::abs(g + e);
        const double inverse_norm = (seen - 1.0) * std::abs(f * H * f) + std::abs(f - f * H * f);
        const double rcond = 1.0 / (norm * inverse_norm);
        if (!std::isfinite(H) || !std::isfinite(rcond) || rcond <= kLikelihoodZero) {
            return Error::singular_covariance;
        }
        const double P_total = R - e * N0;
        same_total += count * (unseen * (H + e) + mu_squares);
        all_total += count * (P_total * H * P_total + R * e - e * N0 * e + mu_sum * mu_sum);

        double mu_seen = 0.0;
        for (std::int32_t j : O) {
            mu_seen += mu[j];
        }
        w.resize(o);
        fitted_sum.assign(o, 0.0);
        double bsum = 0.0;
        double ysum = 0.0;
        double WW = 0.0;
        double BB = 0.0;
        double YY = 0.0;
        for (Eigen::Index t = 0; t < rows; ++t) {
            poll_interrupt(o + 1);
            double sum = 0.0;
            for (std::size_t j = 0; j < o; ++j) {
                w[j] = pattern.data(t, static_cast<Eigen::Index>(j)) - mu[O[j]];
                sum += w[j];
            }
            const double bhat = H * (f * sum);
            for (std::size_t j = 0; j < o; ++j) {
                fitted_sum[j] += w[j];
                WW += w[j] * w[j];
            }
            const double y = unseen * bhat + sum;
            bsum += bhat;
            BB += bhat * bhat;
            ysum += y;
            YY += y * y;
        }
        double cross = (mu_sum - mu_seen) * bsum;
        for (std::size_t j = 0; j < o; ++j) {
            cross += mu[O[j]] * fitted_sum[j];
            out.first[O[j]] += fitted_sum[j] - bsum;
        }
        same_total += WW + unseen * BB + 2.0 * cross;
        all_total += 2.0 * mu_sum * ysum + YY;
        shift += bsum;
        incomplete += count;
    }
    out.first += incomplete * mu + Eigen::VectorXd::Constant(mu.size(), shift);
    out.same_rater = Eigen::MatrixXd::Constant(1, 1, same_total);
    out.all_pairs = Eigen::MatrixXd::Constant(1, 1, all_total);
    return std::nullopt;
}

}  // namespace

Check expected_component_moments(const std::vector<MissingPattern>& patterns,
                                 const ComponentData& data, const Eigen::Ref<const Eigen::VectorXd>& mu,
                                 const VarianceComponents& model, ComponentMoments& out) {
    return data.K == 1 ? compound_moments(patterns, data, mu, model, out)
                       : component_moments(patterns, data, mu, model, out);
}

Eigen::Index count_component_parameters(Eigen::Index L, std::int32_t mean, int K) {
    const Eigen::Index means = mean == MeanModel::common ? K : L;
    return means + Eigen::Index{K} * (K + 1);
}

namespace {

// Where the mean of component k of rater r sits among the parameters.
Eigen::Index mean_slot(std::int32_t mean, Eigen::Index K, Eigen::Index rater, Eigen::Index k) {
    return mean == MeanModel::common ? k : rater * K + k;
}

// The derivative fields A_a y and, when wanted, Sigma_OO^-1 A_a y for every
// covariance direction a: G's directions first, then E's.
struct DirectionFields {
    std::vector<Field> A;
    std::vector<Field> SA;
    Eigen::VectorXd sum;
    Eigen::VectorXd delta;
    Eigen::VectorXd h;

    void fill(const std::vector<Slot>& slots, const PatternLayout& layout, const BlockFactors& f,
              const Field& y, bool inverse) {
        const auto half = slots.size();
        delta.resize(y.rows());
        h.resize(y.rows());
        A.resize(2 * half);
        SA.resize(2 * half);
        for (std::size_t a = 0; a < 2 * half; ++a) {
            A[a].resize(y.rows(), y.cols());
            apply_derivative(slots[a % half], a >= half, y, A[a], sum);
            if (inverse) {
                SA[a].resize(y.rows(), y.cols());
                apply_inverse(layout, f, A[a], SA[a], delta, h);
            }
        }
    }
};

double field_dot(const Field& a, const Field& b) {
    return a.cwiseProduct(b).sum();
}

}  // namespace

Result<Eigen::MatrixXd> compute_component_information(
    const Eigen::Ref<const Eigen::VectorXd>& mu, const VarianceComponents& model,
    const std::vector<MissingPattern>& patterns, const ComponentData& data, std::int32_t mean,
    double n) {
    const Eigen::Index K = data.K;
    const Eigen::Index L = data.raters * K;
    const Eigen::Index means = mean == MeanModel::common ? K : L;
    const Eigen::Index q = count_component_parameters(L, mean, data.K);
    const std::vector<Slot> slots = vech_slots(K);
    const auto directions = static_cast<Eigen::Index>(2 * slots.size());
    Eigen::MatrixXd hessian = Eigen::MatrixXd::Zero(q, q);
    Field score_sum;
    DirectionFields from_z;
    DirectionFields from_sum;
    std::vector<Eigen::MatrixXd> cross_blocks;  // F_g H F_h, h major
    std::vector<Eigen::MatrixXd> row_sums;      // F_g (I - H N0)
    std::vector<Eigen::MatrixXd> own_blocks;    // F_g - F_g H F_g
    CovarianceScoreTerms terms;
    double count = 0.0;
    const auto finish_pattern = [&](const PatternLayout& layout, const BlockFactors& f) {
        // The means against the covariances: -Sigma_OO^-1 A_a Sigma_OO^-1 r,
        // r the pattern's summed deviations.
        from_sum.fill(slots, layout, f, score_sum, true);
        for (Eigen::Index a = 0; a < directions; ++a) {
            const Field& y = from_sum.SA[static_cast<std::size_t>(a)];
            for (Eigen::Index j = 0; j < y.cols(); ++j) {
                const ObservedRater& r = layout.raters[j];
                for (Eigen::Index k = 0; k < K; ++k) {
                    hessian(mean_slot(mean, K, r.rater, k), means + a) -= y(k, j);
                }
            }
        }
    };
    const Check failed = for_each_subject(
        mu, model, patterns, data,
        [&](const MissingPattern& pattern, const PatternLayout& layout, const BlockFactors& f) {
            count = static_cast<double>(pattern.rows.size());
            const auto o = static_cast<Eigen::Index>(layout.raters.size());
            score_sum.setZero(K, o);
            const std::size_t groups = layout.groups.size();
            // The blocks of Sigma_OO^-1 are delta_rs F_r - F_r H F_s: one
            // F_g H F_h per pair of groups.
            cross_blocks.resize(groups * groups);
            for (std::size_t h2 = 0; h2 < groups; ++h2) {
                for (std::size_t h1 = 0; h1 < groups; ++h1) {
                    cross_blocks[h2 * groups + h1].noalias() = f.FH[h1] * f.F[h2];
                }
            }
            // The means against each other: -count Sigma_OO^-1.
            for (Eigen::Index j2 = 0; j2 < o; ++j2) {
                const ObservedRater& s = layout.raters[j2];
                for (Eigen::Index j1 = 0; j1 < o; ++j1) {
                    const ObservedRater& r = layout.raters[j1];
                    const Eigen::MatrixXd& Y =
                        cross_blocks[static_cast<std::size_t>(s.group) * groups + static_cast<std::size_t>(r.group)];
                    const Eigen::MatrixXd& F = f.F[static_cast<std::size_t>(r.group)];
                    for (Eigen::Index l = 0; l < K; ++l) {
                        for (Eigen::Index k = 0; k < K; ++k) {
                            const double block = (j1 == j2 ? F(k, l) : 0.0) - Y(k, l);
                            hessian(mean_slot(mean, K, r.rater, k), mean_slot(mean, K, s.rater, l)) -=
                                count * block;
                        }
                    }
                }
            }
            // The covariances against each other, the part without the data:
            // count / 2 tr(Sigma_OO^-1 A_a Sigma_OO^-1 A_b). Under G the
            // blocks sum to N = U' Sigma_OO^-1 U; a rater's row of blocks sums
            // to Q_g = F_g (I - H N0); under E the traces run over pairs of
            // raters, that is of groups.
            fill_score_terms(layout, f, terms);
            row_sums.resize(groups);
            own_blocks.resize(groups);
            for (std::size_t g = 0; g < groups; ++g) {
                row_sums[g].noalias() = f.FH[g] * f.N0;
                row_sums[g] = f.F[g] - row_sums[g];
                own_blocks[g] = f.F[g] - cross_blocks[g * groups + g];
            }
            const auto half = static_cast<Eigen::Index>(slots.size());
            for (Eigen::Index b = 0; b < directions; ++b) {
                const Slot& sb = slots[static_cast<std::size_t>(b % half)];
                for (Eigen::Index a = 0; a < directions; ++a) {
                    const Slot& sa = slots[static_cast<std::size_t>(a % half)];
                    double trace = 0.0;
                    if (a < half && b < half) {
                        trace = direction_pair_trace(terms.N, sa, terms.N, sb);
                    } else if (a < half || b < half) {
                        const Slot& shared = a < half ? sa : sb;
                        const Slot& own = a < half ? sb : sa;
                        for (std::size_t g = 0; g < groups; ++g) {
                            trace += layout.group_sizes[g] *
                                     direction_pair_trace(row_sums[g].transpose(), own, row_sums[g], shared);
                        }
                    } else {
                        for (std::size_t g = 0; g < groups; ++g) {
                            const Eigen::MatrixXd& Ygg = cross_blocks[g * groups + g];
                            for (std::size_t h2 = 0; h2 < groups; ++h2) {
                                trace += layout.group_sizes[g] * layout.group_sizes[h2] *
                                         direction_pair_trace(cross_blocks[h2 * groups + g], sb,
                                                              cross_blocks[g * groups + h2], sa);
                            }
                            const Eigen::MatrixXd& own = own_blocks[g];
                            trace += layout.group_sizes[g] * (direction_pair_trace(own, sb, own, sa) -
                                                              direction_pair_trace(Ygg, sb, Ygg, sa));
                        }
                    }
                    hessian(means + a, means + b) += 0.5 * count * trace;
                }
            }
        },
        [&](std::int32_t, const PatternLayout& layout, const BlockFactors& f, const Field& z) {
            // The part with the data: -(A_a z)'(Sigma_OO^-1 A_b z).
            score_sum += z;
            from_z.fill(slots, layout, f, z, true);
            for (Eigen::Index b = 0; b < directions; ++b) {
                for (Eigen::Index a = 0; a < directions; ++a) {
                    hessian(means + a, means + b) -= field_dot(from_z.A[static_cast<std::size_t>(a)],
                                                               from_z.SA[static_cast<std::size_t>(b)]);
                }
            }
        },
        finish_pattern);
    if (failed) {
        return *failed;
    }
    // The mean rows were filled against the covariance columns only.
    hessian.bottomLeftCorner(directions, means) = hessian.topRightCorner(means, directions).transpose();
    Eigen::MatrixXd information = -(hessian + hessian.transpose()) / (2.0 * n);
    if (!information.allFinite()) {
        return Error::numerical_error;
    }
    return information;
}

namespace {

// visit(row, layout, z, covariance_scores) per subject.
template <class Visit>
Check for_each_subject_score(const Eigen::Ref<const Eigen::VectorXd>& mu,
                             const VarianceComponents& model,
                             const std::vector<MissingPattern>& patterns, const ComponentData& data,
                             Visit&& visit) {
    const std::vector<Slot> slots = vech_slots(data.K);
    CovarianceScoreTerms terms;
    Eigen::VectorXd v(data.K);
    Eigen::VectorXd scores(static_cast<Eigen::Index>(2 * slots.size()));
    return for_each_subject(
        mu, model, patterns, data,
        [&](const MissingPattern&, const PatternLayout& layout, const BlockFactors& f) {
            fill_score_terms(layout, f, terms);
        },
        [&](std::int32_t row, const PatternLayout& layout, const BlockFactors&, const Field& z) {
            covariance_scores(slots, terms, z, v, scores);
            visit(row, layout, z, scores);
        },
        [](const PatternLayout&, const BlockFactors&) {});
}

}  // namespace

Result<Eigen::MatrixXd> compute_component_influence(const Eigen::Ref<const Eigen::VectorXd>& mu,
                                                    const VarianceComponents& model,
                                                    const std::vector<MissingPattern>& patterns,
                                                    const ComponentData& data, std::int32_t mean,
                                                    Eigen::Index subjects,
                                                    const Eigen::Ref<const Eigen::MatrixXd>& X) {
    const Eigen::Index K = data.K;
    const Eigen::Index L = data.raters * K;
    const Eigen::Index means = mean == MeanModel::common ? K : L;
    if (X.rows() != count_component_parameters(L, mean, data.K)) {
        return Error::dimension_mismatch;
    }
    Eigen::MatrixXd psi = Eigen::MatrixXd::Zero(subjects, X.cols());
    Eigen::RowVectorXd value(X.cols());
    const Check failed = for_each_subject_score(
        mu, model, patterns, data,
        [&](std::int32_t row, const PatternLayout& layout, const Field& z,
            const Eigen::VectorXd& covariance) {
            value.noalias() = covariance.transpose().lazyProduct(X.middleRows(means, covariance.size()));
            for (Eigen::Index j = 0; j < z.cols(); ++j) {
                for (Eigen::Index k = 0; k < K; ++k) {
                    value += z(k, j) * X.row(mean_slot(mean, K, layout.raters[j].rater, k));
                }
            }
            psi.row(row) = value;
        });
    if (failed) {
        return *failed;
    }
    if (!psi.allFinite()) {
        return Error::numerical_error;
    }
    return psi;
}

Result<Eigen::MatrixXd> compute_component_scores(const Eigen::Ref<const Eigen::VectorXd>& mu,
                                                 const VarianceComponents& model,
                                                 const std::vector<MissingPattern>& patterns,
                                                 const ComponentData& data, std::int32_t mean,
                                                 Eigen::Index subjects) {
    const Eigen::Index q = count_component_parameters(data.raters * data.K, mean, data.K);
    return compute_component_influence(mu, model, patterns, data, mean, subjects,
                                       Eigen::MatrixXd::Identity(q, q));
}

}  // namespace zentroval::detail
