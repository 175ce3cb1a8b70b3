#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "likelihood/covariance_projection.h"
#include "likelihood/normal_patterns.h"

namespace zentroval::detail {

// The normal model Sigma = J_R (x) G + I_R (x) E worked in its own parameters.
// Every observed block of Sigma is block-diagonal in the raters but for one
// common K x K part, so its inverse, the conditional moments and the
// derivatives all come from K x K pieces, at a cost that grows with the
// observed ratings and never with R^2.

// A rater of a pattern with at least one observed component: its columns
// are pattern.observed[first .. first + count), and group names the set of
// components it shows among the pattern's groups.
struct ObservedRater {
    std::int32_t rater = 0;
    std::int32_t first = 0;
    std::int32_t count = 0;
    std::int32_t group = 0;
};

struct PatternLayout {
    std::vector<ObservedRater> raters;
    std::vector<std::int32_t> groups;  // the components each group shows, as a component set
    std::vector<double> group_sizes;   // how many of the pattern's raters show them
};

// What the fit reads of the patterns besides their rows, fixed for the fit:
// the layouts, the sets of components some rater shows (each error block to
// invert once per model, not once per pattern), and the raw moments of the
// complete pattern, which need no conditioning.
struct ComponentData {
    std::vector<PatternLayout> layouts;
    std::vector<IndexList> component_sets;
    int K = 1;
    Eigen::Index raters = 0;
    Eigen::VectorXd complete_sums;  // per column
    Eigen::MatrixXd complete_same;  // K x K: sum over subjects and raters of x_r x_r'
    Eigen::MatrixXd complete_all;   // K x K: sum over subjects of (sum_r x_r)(sum_r x_r)'
};

// Patterns of L = R K columns, K dividing L.
ComponentData prepare_component_data(const std::vector<MissingPattern>& patterns, Eigen::Index L,
                                     int K);

// Sums over subjects of the conditional moments given the observed ratings,
// as far as the projection onto the model reads them: the first moments of
// every column, and of the second moments the sum of the K x K diagonal
// blocks and the sum of all blocks.
struct ComponentMoments {
    Eigen::VectorXd first;
    Eigen::MatrixXd same_rater;
    Eigen::MatrixXd all_pairs;
};

// An observed block that is numerically singular is singular_covariance.
Check expected_component_moments(const std::vector<MissingPattern>& patterns,
                                 const ComponentData& data, const Eigen::Ref<const Eigen::VectorXd>& mu,
                                 const VarianceComponents& model, ComponentMoments& out);

// Parameters: the means (one per column, or under the common mean one per
// component), then vech G, then vech E, each vech the lower triangle column
// by column.
Eigen::Index count_component_parameters(Eigen::Index L, std::int32_t mean, int K);

// Exact observed information divided by n.
Result<Eigen::MatrixXd> compute_component_information(
    const Eigen::Ref<const Eigen::VectorXd>& mu, const VarianceComponents& model,
    const std::vector<MissingPattern>& patterns, const ComponentData& data, std::int32_t mean, double n);

// Per-subject gradients of the observed-data log-likelihood; rows follow the
// pattern rows, subjects rows in all. For checks: the fit itself forms only
// their product with X below.
Result<Eigen::MatrixXd> compute_component_scores(const Eigen::Ref<const Eigen::VectorXd>& mu,
                                                 const VarianceComponents& model,
                                                 const std::vector<MissingPattern>& patterns,
                                                 const ComponentData& data, std::int32_t mean,
                                                 Eigen::Index subjects);

// scores X, formed subject by subject without the scores themselves.
Result<Eigen::MatrixXd> compute_component_influence(const Eigen::Ref<const Eigen::VectorXd>& mu,
                                                    const VarianceComponents& model,
                                                    const std::vector<MissingPattern>& patterns,
                                                    const ComponentData& data, std::int32_t mean,
                                                    Eigen::Index subjects,
                                                    const Eigen::Ref<const Eigen::MatrixXd>& X);

}  // namespace zentroval::detail
