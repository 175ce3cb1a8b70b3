#pragma once

// Turns a fuzzer's bytes into the arguments of the native estimators, and
// checks what comes back. Sizes are kept small so that each input runs in
// milliseconds; the values themselves are left as hostile as the bytes make
// them.

#include <Eigen/Dense>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <variant>

#include "core/estimation.h"
#include "core/options.h"
#include "core/result.h"
#include "loss/agreement_weights.h"

namespace zentroval::fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    // A whole number in [0, bound).
    int below(int bound) { return bound <= 0 ? 0 : static_cast<int>(byte() % static_cast<unsigned>(bound)); }

    bool flag() { return (byte() & 1) != 0; }

    double raw_double() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) {
            bits = (bits << 8) | byte();
        }
        double x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    }

    // Mostly small ratings, sometimes the awkward doubles.
    double rating() {
        switch (below(16)) {
            case 0: return std::numeric_limits<double>::quiet_NaN();
            case 1: return std::numeric_limits<double>::infinity();
            case 2: return -std::numeric_limits<double>::max();
            case 3: return std::numeric_limits<double>::denorm_min();
            case 4: return raw_double();
            case 5: return 1e9 + below(4);
            default: return static_cast<double>(below(9)) - 2.0;
        }
    }

    // Category codes 0 to K-1 and -1 for missing, sometimes out of range.
    int code(int K) {
        switch (below(24)) {
            case 0: return -1;
            case 1: return -1;
            case 2: return below(3) == 0 ? std::numeric_limits<int>::min() : K;
            case 3: return -2;
            default: return below(K);
        }
    }

    int count() {
        switch (below(20)) {
            case 0: return -1;
            case 1: return std::numeric_limits<int>::max();
            default: return below(5);
        }
    }

    Eigen::MatrixXi codes(int n, int R, int K) {
        Eigen::MatrixXi x(n, R);
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            x.data()[i] = code(K);
        }
        return x;
    }

    Eigen::MatrixXd ratings(int n, int R) {
        Eigen::MatrixXd x(n, R);
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            x.data()[i] = rating();
        }
        return x;
    }

    Eigen::MatrixXi counts(int n, int K) {
        Eigen::MatrixXi x(n, K);
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            x.data()[i] = count();
        }
        return x;
    }

    // One of the agreement-weight schemes on scores that may be odd, or a
    // matrix of arbitrary entries.
    Eigen::MatrixXd weights(int K) {
        Eigen::VectorXd scores(K);
        for (int k = 0; k < K; ++k) {
            scores[k] = flag() ? static_cast<double>(k) : rating();
        }
        Result<Eigen::MatrixXd> built = Error::invalid_argument;
        switch (below(9)) {
            case 0: built = loss::identity_weights(K); break;
            case 1: built = loss::linear_weights(K, scores); break;
            case 2: built = loss::quadratic_weights(K, scores); break;
            case 3: built = loss::ordinal_weights(K); break;
            case 4: built = loss::radical_weights(K, scores); break;
            case 5: built = loss::ratio_weights(K, scores); break;
            case 6: built = loss::circular_weights(K, scores); break;
            case 7: built = loss::bipolar_weights(K, scores); break;
            default: {
                Eigen::MatrixXd W(K, K);
                for (Eigen::Index i = 0; i < W.size(); ++i) {
                    W.data()[i] = rating();
                }
                return W;
            }
        }
        if (holds_error(built)) {
            return Eigen::MatrixXd::Identity(K, K);
        }
        return std::get<Eigen::MatrixXd>(built);
    }

    EmOptions em_options() {
        EmOptions o;
        o.max_iter = below(4) == 0 ? below(3) - 1 : 200 + below(300);
        const double picks[] = {-1.0, 0.0, 1e-300, 1e-12, 1e-8, 1e-4, 0.5, 1.0, 2.0,
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity()};
        const auto some = [&] { return picks[below(static_cast<int>(std::size(picks)))]; };
        if (flag()) o.tol = some();
        if (flag()) o.prune_tol = some();
        if (flag()) o.start_alpha = some();
        if (flag()) o.info_rcond = some();
        // A small or infinite positive flatten asks, by design, for up to a
        // million EM iterations: slow, not faulty, so left out.
        const double flattens[] = {-1.0, 0.0, 0.5, 1.0, 2.0, std::numeric_limits<double>::quiet_NaN()};
        if (flag()) o.flatten = flattens[below(static_cast<int>(std::size(flattens)))];
        return o;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

[[noreturn]] inline void fail() { std::abort(); }

inline void check_code(Error code) {
    const auto value = static_cast<std::int32_t>(code);
    if (value < 0 || value > 7) fail();
}

// A record's shapes agree with each other and with its subjects (n, or the
// rows kept of n); vcov is exactly symmetric.
template <class E>
void check_estimates(const E& e, Eigen::Index n, bool drops_rows) {
    const Eigen::Index p = e.estimates.size();
    if (e.vcov.rows() != p || e.vcov.cols() != p) fail();
    if (e.psi.cols() != p || e.psi.rows() > n || (!drops_rows && e.psi.rows() != n)) fail();
    if (e.null_frac.size() != 0 && e.null_frac.size() != p) fail();
    if (e.se_cutoff_ratio.size() != 0 && e.se_cutoff_ratio.size() != p) fail();
    for (Eigen::Index i = 0; i < p; ++i) {
        for (Eigen::Index j = 0; j < i; ++j) {
            const double a = e.vcov(i, j);
            const double b = e.vcov(j, i);
            if (!(a == b) && !(std::isnan(a) && std::isnan(b))) fail();
        }
    }
}

inline void check(const Estimation& e, Eigen::Index n) { check_estimates(e, n, false); }

// The normal likelihood leaves out subjects with no rating at all.
inline void check(const NormalFimlEstimation& e, Eigen::Index n) {
    check_estimates(e, n, true);
    if (e.Sigma.rows() != e.mu.size() || e.Sigma.cols() != e.mu.size()) fail();
}

inline void check(const KappaDeleteOneEstimation& e, Eigen::Index n) {
    const Eigen::Index p = e.estimate.size();
    if (e.leave_one_out.rows() != n || e.leave_one_out.cols() != p) fail();
    if (e.chance_leave_one_out.rows() != n) fail();
}

template <class T>
void check(const Result<T>& result, Eigen::Index n) {
    if (result.valueless_by_exception()) fail();
    if (const Error* code = std::get_if<Error>(&result)) {
        check_code(*code);
    } else {
        check(std::get<T>(result), n);
    }
}

// Runs one estimator call; running out of memory is an allowed outcome (the
// R interface reports it), anything else that escapes is not.
template <class Call>
void guarded(Call&& call) {
    try {
        call();
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace zentroval::fuzz
