#include "likelihood/rating_unit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zentroval::detail {

namespace {

Eigen::Index component_count(const RatingUnit& unit) {
    return unit.location.size();
}

}  // namespace

RatingUnit measure_rating_unit(const Eigen::Ref<const Eigen::MatrixXd>& ratings, int K) {
    const Eigen::Index components = std::max(K, 1);
    RatingUnit unit{Eigen::VectorXd::Zero(components), Eigen::VectorXd::Ones(components),
                    Eigen::VectorXd::Constant(components, std::numeric_limits<double>::quiet_NaN())};
    for (Eigen::Index k = 0; k < components; ++k) {
        auto for_each_rating = [&](auto&& visit) {
            for (Eigen::Index j = k; j < ratings.cols(); j += components) {
                for (Eigen::Index i = 0; i < ratings.rows(); ++i) {
                    if (std::isfinite(ratings(i, j))) {
                        visit(ratings(i, j));
                    }
                }
            }
        };
        double count = 0.0;
        double largest_magnitude = 0.0;
        for_each_rating([&](double x) {
            count += 1.0;
            largest_magnitude = std::max(largest_magnitude, std::fabs(x));
        });
        if (count == 0.0) {
            continue;
        }
        // Moments of the ratings divided by a power of two near the largest:
        // exact, and nothing can overflow or underflow on the way. Below the
        // smallest normal double the factor stops growing, so that it stays
        // finite.
        int exponent = 0;
        std::frexp(largest_magnitude, &exponent);
        exponent = std::max(exponent, std::numeric_limits<double>::min_exponent);
        const double factor = std::ldexp(1.0, -exponent);
        double sum = 0.0;
        double lowest = std::numeric_limits<double>::infinity();
        double highest = -lowest;
        for_each_rating([&](double x) {
            const double y = x * factor;
            sum += y;
            lowest = std::min(lowest, y);
            highest = std::max(highest, y);
        });
        const double mean = sum / count;
        double squares = 0.0;
        for_each_rating([&](double x) {
            const double d = x * factor - mean;
            squares += d * d;
        });
        const double deviation = std::sqrt(squares / count);
        const double scale = std::ldexp(deviation, exponent);
        unit.location[k] = std::ldexp(mean, exponent);
        // Ratings that do not vary, or vary below what a double can scale
        // by, keep the scale of 1 and are merely centred.
        unit.spread[k] = scale > 0.0 ? (highest - lowest) / deviation : 0.0;
        if (scale > 0.0) {
            unit.scale[k] = scale;
        }
    }
    return unit;
}

void standardize_ratings(Eigen::MatrixXd& ratings, const RatingUnit& unit) {
    const Eigen::Index components = component_count(unit);
    for (Eigen::Index j = 0; j < ratings.cols(); ++j) {
        // Halved first, so that ratings of either sign near the largest
        // double do not overflow in the difference.
        const double half_location = unit.location[j % components] / 2.0;
        const double scale = unit.scale[j % components];
        for (Eigen::Index i = 0; i < ratings.rows(); ++i) {
            double& x = ratings(i, j);
            if (std::isfinite(x)) {
                x = (x / 2.0 - half_location) / scale * 2.0;
            }
        }
    }
}

void restore_rating_unit(Eigen::VectorXd& mu, Eigen::MatrixXd& Sigma, const RatingUnit& unit) {
    const Eigen::Index components = component_count(unit);
    for (Eigen::Index j = 0; j < mu.size(); ++j) {
        const Eigen::Index k = j % components;
        mu[j] = unit.location[k] + unit.scale[k] * mu[j];
        for (Eigen::Index i = 0; i < Sigma.rows(); ++i) {
            Sigma(i, j) *= unit.scale[i % components] * unit.scale[k];
        }
    }
}

}  // namespace zentroval::detail
