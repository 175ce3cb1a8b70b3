#pragma once

#include <Eigen/Dense>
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

}  // namespace zentroval::testing
