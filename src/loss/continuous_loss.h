#pragma once

namespace zentroval::loss {

// Disagreement of two continuous ratings on a scale with known ends; the
// estimators always call the kernel with the record's own ends.
struct ContinuousLoss {
    double lower = 0.0;
    double upper = 1.0;
    double (*kernel)(double x, double y, double lower, double upper) = nullptr;
};

}  // namespace zentroval::loss
