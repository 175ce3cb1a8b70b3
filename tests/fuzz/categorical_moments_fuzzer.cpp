/*
 * Runs one categorical problem, shaped by the fuzz input, along several routes and fails when they
 * disagree. The plain codes go through the ordinary entry; the same codes, disguised as shifted
 * labels, go through the in-place entry, which writes psi into outside storage. With an exact
 * lookup table these two must match bit for bit. A further comparison sets the subject route
 * against the pattern route, where only rounding may differ. In both comparisons the errors have
 * to be the same as well.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_input.h"
#include "moment/categorical_moments.h"

namespace {

using namespace zentroval;

using CodesEntry = Result<Estimation> (*)(const Eigen::Ref<const Eigen::MatrixXi>&,
                                          const Eigen::Ref<const Eigen::MatrixXd>&);
using LabelsEntry = Result<Estimation> (*)(const LabelCodes&, const Eigen::Ref<const Eigen::MatrixXd>&,
                                           PsiStorage);

// These two tables and kModes below are indexed by the same `method`, so their entries must stay
// in the same order; otherwise the comparisons would set different estimators against each other.
constexpr CodesEntry kCodes[] = {research::estimate_available, estimate_ipw, research::estimate_gwet};
constexpr LabelsEntry kLabels[] = {research::estimate_available, estimate_ipw, research::estimate_gwet};

// The result of an in-place call, with its psi taken from the storage.
Result<Estimation> with_stored_psi(Result<Estimation> result, const Eigen::MatrixXd& storage) {
    // An in-place call must leave the record's own psi empty. The stored cells are then put in, so
    // that later checks see a complete record. The storage comes by reference and is therefore
    // read after the call has filled it.
    if (Estimation* e = std::get_if<Estimation>(&result)) {
        if (e->psi.size() != 0) fuzz::fail();
        e->psi = storage;
    }
    return result;
}

constexpr detail::Reweighting kModes[] = {detail::Reweighting::none, detail::Reweighting::ipw,
                                          detail::Reweighting::gwet};

// Equal up to rounding against the larger finite entries; NaN matches NaN
// and an infinity only itself.
bool close(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    // The scale starts at 1, so small results are held to an absolute 1e-9. If the largest finite
    // entry of b is 2000, the tolerance grows to 2e-6.
    double scale = 1.0;
    for (Eigen::Index k = 0; k < b.size(); ++k) {
        if (std::isfinite(b.data()[k])) scale = std::max(scale, std::abs(b.data()[k]));
    }
    for (Eigen::Index k = 0; k < a.size(); ++k) {
        const double x = a.data()[k];
        const double y = b.data()[k];
        // Equal infinities pass by x == y. An infinity against a finite value or the opposite
        // infinity differs by infinity, which exceeds the tolerance.
        const bool same = x == y || (std::isnan(x) && std::isnan(y)) || std::abs(x - y) <= 1e-9 * scale;
        if (!same) return false;
    }
    return true;
}

// Comparing bytes is stricter than ==, since 0.0 and -0.0 differ, yet it accepts NaNs with the
// same bits, which == would not.
bool same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const int n = in.below(24);
    const int R = in.below(7);
    const int K = 1 + in.below(5);
    const Eigen::MatrixXi ratings = in.codes(n, R, K);
    const Eigen::MatrixXd weights = in.weights(K);
    const int method = in.below(3);
    // The same codes as labels shifted by `lowest`, read through a table that
    // is either exact or has holes, stray entries and a length of its own.
    const bool exact = in.below(2) == 0;
    // Gives a shift from -4 to 4, so labels can be negative as well as positive.
    const int lowest = in.below(9) - 4;
    // An exact table maps k to k for all K codes. Otherwise it has 0 to K + 2 entries, each from
    // -1 to K, so an entry can fall just outside the valid codes 0 to K - 1 on either side.
    std::vector<int> table(exact ? K : in.below(K + 3));
    for (std::size_t k = 0; k < table.size(); ++k) {
        table[k] = exact ? static_cast<int>(k) : in.below(K + 2) - 1;
    }
    constexpr int kMissing = std::numeric_limits<int>::min();
    Eigen::MatrixXi labels = ratings;
    for (Eigen::Index cell = 0; cell < labels.size(); ++cell) {
        const int c = ratings.data()[cell];
        // Code -1 becomes the missing marker. A code that already equals the marker moves up by
        // one, so it is not mistaken for missing and a negative shift cannot overflow it. Other
        // codes are shifted: with lowest at -2, code 3 becomes label 1.
        labels.data()[cell] = c == -1 ? kMissing : (c == kMissing ? kMissing + 1 : c + lowest);
    }
    LabelCodes codes;
    // Only pointers are stored here, so `labels` and `table` must stay alive and keep their size
    // until the calls below are done.
    codes.labels = labels.data();
    codes.subjects = n;
    codes.raters = R;
    codes.missing = kMissing;
    codes.lowest = lowest;
    codes.code = table.data();
    codes.table_size = static_cast<Eigen::Index>(table.size());
    // One draw in eight gives the storage a row too many, a shape the in-place entry has to refuse
    // with an error.
    const int psi_rows = in.below(8) == 0 ? n + 1 : n;

    fuzz::guarded([&] {
        const Result<Estimation> from_codes = kCodes[method](ratings, weights);
        fuzz::check(from_codes, n);
        Eigen::MatrixXd storage = Eigen::MatrixXd::Zero(psi_rows, kCategoricalCoefficients);
        const Result<Estimation> in_place = with_stored_psi(
            kLabels[method](codes, weights, PsiStorage(storage.data(), psi_rows, kCategoricalCoefficients)),
            storage);
        fuzz::check(in_place, n);
        if (psi_rows != n && !std::holds_alternative<Error>(in_place)) fuzz::fail();
        // Through the exact table the labels are the codes, so the two routes
        // must agree to the bit.
        if (exact && psi_rows == n) {
            const auto* a = std::get_if<Estimation>(&from_codes);
            const auto* b = std::get_if<Estimation>(&in_place);
            // One route failing while the other succeeds is already a disagreement. Past this
            // line, a null `a` means both hold errors, so reading both codes is valid.
            if ((a == nullptr) != (b == nullptr)) fuzz::fail();
            if (a == nullptr) {
                if (std::get<Error>(from_codes) != std::get<Error>(in_place)) fuzz::fail();
            } else if (!same_bits(a->estimates, b->estimates) || !same_bits(a->vcov, b->vcov) ||
                       !same_bits(a->psi, b->psi)) {
                fuzz::fail();
            }
        }
        // Psi by pattern, taken whatever n when the patterns fit its table,
        // gives the subject route's result up to rounding, or its error.
        const bool tabulated =
            R > 0 && detail::categorical_pattern_count(std::numeric_limits<int>::max(), R, K).has_value();
        if (n > 0 && tabulated) {
            const Result<Estimation> by_subject =
                detail::estimate_categorical(ratings, weights, kModes[method], detail::CategoricalRoute::subjects);
            const Result<Estimation> by_pattern =
                detail::estimate_categorical(ratings, weights, kModes[method], detail::CategoricalRoute::patterns);
            const auto* a = std::get_if<Estimation>(&by_subject);
            const auto* b = std::get_if<Estimation>(&by_pattern);
            if ((a == nullptr) != (b == nullptr)) fuzz::fail();
            if (a == nullptr) {
                if (std::get<Error>(by_subject) != std::get<Error>(by_pattern)) fuzz::fail();
            } else if (!close(b->estimates, a->estimates) || !close(b->vcov, a->vcov) || !close(b->psi, a->psi)) {
                fuzz::fail();
            }
        }
    });
    return 0;
}
