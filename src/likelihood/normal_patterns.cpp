/*
 * Sorts the rows of a ratings matrix into groups that share the same observed columns, and stores
 * for each group the compact data and sums the likelihood code works from. Any non-finite entry
 * counts as missing, infinities included. Grouping refuses a row with nothing observed, so such
 * rows have to be dropped first, and the stored row numbers then refer to the reduced matrix.
 */
#include "likelihood/normal_patterns.h"

#include <cmath>
#include <map>
#include <string>

namespace zentroval::detail {

Eigen::VectorXd select_entries(const Eigen::Ref<const Eigen::VectorXd>& v, const IndexList& idx) {
    Eigen::VectorXd out(static_cast<Eigen::Index>(idx.size()));
    for (std::size_t i = 0; i < idx.size(); ++i) {
        out[static_cast<Eigen::Index>(i)] = v[idx[i]];
    }
    return out;
}

// Entries follow the order of the index lists, not that of M. Columns form the outer loop because
// Eigen stores these matrices by column.
Eigen::MatrixXd select_block(const Eigen::Ref<const Eigen::MatrixXd>& M, const IndexList& rows,
                             const IndexList& cols) {
    Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()),
                        static_cast<Eigen::Index>(cols.size()));
    for (std::size_t j = 0; j < cols.size(); ++j) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = M(rows[i], cols[j]);
        }
    }
    return out;
}

Eigen::MatrixXd drop_unobserved_rows(const Eigen::Ref<const Eigen::MatrixXd>& X) {
    if (X.cols() == 0) {  // no row has an entry; and a row of no columns has no address to read
        return Eigen::MatrixXd(0, 0);
    }
    std::vector<Eigen::Index> kept;
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        if (X.row(i).array().isFinite().any()) {
            kept.push_back(i);
        }
    }
    Eigen::MatrixXd out(static_cast<Eigen::Index>(kept.size()), X.cols());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        out.row(static_cast<Eigen::Index>(k)) = X.row(kept[k]);
    }
    return out;
}

void fill_pattern_statistics(MissingPattern& pattern, const Eigen::Ref<const Eigen::MatrixXd>& X,
                             bool crossproducts) {
    pattern.data = select_block(X, pattern.rows, pattern.observed);
    pattern.sums = pattern.data.colwise().sum().transpose();
    if (!crossproducts) {
        // Clears what an earlier fill may have left, so a refilled pattern cannot keep
        // crossproducts of other data.
        pattern.crossprod.resize(0, 0);
        return;
    }
    const auto k = static_cast<Eigen::Index>(pattern.observed.size());
    pattern.crossprod = Eigen::MatrixXd::Zero(k, k);
    // Only the lower triangle is computed here; the next statement mirrors it, since readers index
    // both halves.
    pattern.crossprod.selfadjointView<Eigen::Lower>().rankUpdate(pattern.data.transpose());
    pattern.crossprod.triangularView<Eigen::StrictlyUpper>() = pattern.crossprod.transpose();
}

Result<std::vector<MissingPattern>> group_missing_patterns(
    const Eigen::Ref<const Eigen::MatrixXd>& X, bool crossproducts) {
    const Eigen::Index n = X.rows();
    const Eigen::Index p = X.cols();
    std::vector<MissingPattern> patterns;
    // Tested before the column count, so the 0 x 0 matrix that drop_unobserved_rows returns for no
    // columns yields an empty list, not an error.
    if (n < 1) {
        return patterns;
    }
    if (p < 1) {
        return Error::invalid_argument;
    }
    // std::map orders keys byte-wise, which is the pattern order.
    std::map<std::string, IndexList> rows_by_key;
    // One buffer serves all rows, as each pass rewrites every character.
    std::string key(static_cast<std::size_t>(p), '0');
    for (Eigen::Index i = 0; i < n; ++i) {
        bool any = false;
        for (Eigen::Index j = 0; j < p; ++j) {
            const bool finite = std::isfinite(X(i, j));
            key[static_cast<std::size_t>(j)] = finite ? '1' : '0';
            any = any || finite;
        }
        if (!any) {
            return Error::invalid_argument;
        }
        // Rows enter in ascending order. With NaN as missing, the rows (1, NaN), (2, 3), (NaN, 4),
        // (5, NaN) give "01" with row 2, "10" with rows 0 and 3, and "11" with row 1.
        rows_by_key[key].push_back(static_cast<std::int32_t>(i));
    }
    patterns.reserve(rows_by_key.size());
    for (auto& [pattern_key, rows] : rows_by_key) {
        MissingPattern pattern;
        // Both lists come out ascending and together name each column once; prepare_component_data
        // relies on that order to find a rater's columns side by side.
        for (Eigen::Index j = 0; j < p; ++j) {
            auto& side = pattern_key[static_cast<std::size_t>(j)] == '1' ? pattern.observed
                                                                          : pattern.missing;
            side.push_back(static_cast<std::int32_t>(j));
        }
        pattern.rows = std::move(rows);
        // Must follow the filling of rows and observed, which select the block it copies.
        fill_pattern_statistics(pattern, X, crossproducts);
        patterns.push_back(std::move(pattern));
    }
    return patterns;
}

}  // namespace zentroval::detail
