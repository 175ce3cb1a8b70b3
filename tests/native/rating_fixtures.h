#pragma once

#include <Eigen/Dense>
#include <limits>
#include <random>

namespace zentroval::testing {

// Categorical ratings from a latent class: each subject has a true category,
// each rater reports it with probability accuracy and otherwise a uniform
// category; each rating is then missing with probability missing_share.
inline Eigen::MatrixXi latent_class_ratings(int n, int R, int K, double missing_share,
                                            unsigned seed, double accuracy = 0.6) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> category(0, K - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Eigen::MatrixXi ratings(n, R);
    for (int i = 0; i < n; ++i) {
        const int truth = category(engine);
        for (int r = 0; r < R; ++r) {
            const int reported = unit(engine) < accuracy ? truth : category(engine);
            ratings(i, r) = unit(engine) < missing_share ? -1 : reported;
        }
    }
    return ratings;
}

// Ratings offset + step * k on integer levels k in 0 to 20, subjects by
// raters * components with a rater's components side by side: for each
// subject and component, each rater gives a common level with probability
// 0.6 and otherwise a uniform one; a fifth of the ratings are missing (NaN).
inline Eigen::MatrixXd level_ratings(int n, int R, int K, double offset, double step,
                                     unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> level(0, 20);
    std::bernoulli_distribution agree(0.6);
    std::bernoulli_distribution missing(0.2);
    Eigen::MatrixXd ratings(n, R * K);
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < K; ++c) {
            const int common = level(engine);
            for (int r = 0; r < R; ++r) {
                const int k = agree(engine) ? common : level(engine);
                ratings(i, r * K + c) = missing(engine) ? std::numeric_limits<double>::quiet_NaN()
                                                        : offset + step * k;
            }
        }
    }
    return ratings;
}

}  // namespace zentroval::testing
