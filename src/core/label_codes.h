#pragma once

#include <Eigen/Dense>
#include <cstdint>

namespace zentroval {

// Integer labels read as category codes where they lie, so that a large
// matrix of labels needs no converted copy. A label x maps to
// code[x - lowest], the missing label to -1. A label outside the table, or
// at a negative entry of it, reads as -2, which no estimator accepts.
struct LabelCodes {
    const int* labels = nullptr;  // subjects by raters, column-major
    Eigen::Index subjects = 0;
    Eigen::Index raters = 0;
    int missing = -1;
    int lowest = 0;
    const int* code = nullptr;
    Eigen::Index table_size = 0;

    Eigen::Index rows() const { return subjects; }
    Eigen::Index cols() const { return raters; }

    int operator()(Eigen::Index i, Eigen::Index r) const {
        const int x = labels[i + r * subjects];
        if (x == missing) {
            return -1;
        }
        const std::int64_t k = std::int64_t{x} - lowest;
        const int c = k >= 0 && k < table_size ? code[k] : -1;
        return c >= 0 ? c : -2;
    }
};

}  // namespace zentroval
