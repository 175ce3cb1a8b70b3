#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>

namespace zentroval::testing {

inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Vector ratings from J (x) G + I (x) E with rater-specific mean shifts:
// subjects by raters * components, a rater's components side by side. Rater 0
// rates every subject; another rater's components are missing together with a
// probability that grows with rater 0's first component, so the missingness
// is at random but not completely at random.
inline Eigen::MatrixXd normal_ratings(int n, int R, int K, double missing_share, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Eigen::MatrixXd ratings(n, R * K);
    for (int i = 0; i < n; ++i) {
        Eigen::VectorXd shared(K);
        for (int c = 0; c < K; ++c) {
            shared[c] = 1.5 * normal(engine) + (c > 0 ? 0.5 * shared[c - 1] : 0.0);
        }
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < K; ++c) {
                ratings(i, r * K + c) = 2.0 + 0.3 * r - 0.5 * c + shared[c] +
                                        (0.6 + 0.2 * r) * normal(engine);
            }
        }
        const double lean = ratings(i, 0) > 2.0 ? 1.5 : 0.5;
        for (int r = 1; r < R; ++r) {
            if (unit(engine) < missing_share * lean) {
                for (int c = 0; c < K; ++c) {
                    ratings(i, r * K + c) = std::numeric_limits<double>::quiet_NaN();
                }
            }
        }
    }
    return ratings;
}

}  // namespace zentroval::testing
