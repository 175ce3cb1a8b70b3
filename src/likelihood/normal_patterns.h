#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/result.h"

namespace zentroval::detail {

using IndexList = std::vector<std::int32_t>;

// Subjects that share one set of observed columns, with the sufficient
// statistics of their observed ratings. rows index the grouped matrix.
struct MissingPattern {
    IndexList rows;
    IndexList observed;
    IndexList missing;
    Eigen::MatrixXd data;       // |rows| x |observed|
    Eigen::VectorXd sums;       // column sums of data
    Eigen::MatrixXd crossprod;  // data' data, uncentred; empty when not asked for
};

// Indices are trusted: callers pass valid ones.
Eigen::VectorXd select_entries(const Eigen::Ref<const Eigen::VectorXd>& v, const IndexList& idx);
Eigen::MatrixXd select_block(const Eigen::Ref<const Eigen::MatrixXd>& M, const IndexList& rows,
                             const IndexList& cols);

// The rows with at least one finite entry, in their order, copied as they are.
Eigen::MatrixXd drop_unobserved_rows(const Eigen::Ref<const Eigen::MatrixXd>& X);

// Sets data, sums and crossprod of a pattern from X, by its rows and its
// observed columns. Without crossproducts crossprod is left empty: a fit that
// reads its subjects' rows would hold o^2 numbers per pattern for nothing.
void fill_pattern_statistics(MissingPattern& pattern, const Eigen::Ref<const Eigen::MatrixXd>& X,
                             bool crossproducts = true);

// Patterns ordered by their 0/1 key (column 0 first, "0" before "1"), so the
// complete pattern, when present, comes last. No rows gives an empty list; no
// columns, or a row without a finite entry, is invalid_argument.
Result<std::vector<MissingPattern>> group_missing_patterns(
    const Eigen::Ref<const Eigen::MatrixXd>& X, bool crossproducts = true);

}  // namespace zentroval::detail
