/*
 * Turns the estimators' Eigen results into named R lists. A list maker copies vectors and matrices
 * into fresh R memory, or takes R storage that an estimator has already filled in place, and
 * named_list joins the parts. The larger outputs are allocated uninitialised, so their cells hold
 * no defined value until the copy or the estimator writes them. For normal-theory fits the list
 * travels together with its convergence flag, and the warning is raised in a separate, later step.
 */
#include "r_interface/result_lists.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "r_interface/messages.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zentroval::r_interface {

namespace {

// Members are converted first, then the list and its names are filled in order.
Rcpp::List named_list(std::vector<std::pair<const char*, SEXP>> members) {
    const auto size = static_cast<R_xlen_t>(members.size());
    // These allocations can run R's garbage collector while the members are bare SEXPs, so the
    // callers keep each one alive in a named Rcpp object until the list holds it.
    Rcpp::List list(size);
    Rcpp::CharacterVector names(size);
    for (R_xlen_t i = 0; i < size; ++i) {
        list[i] = members[static_cast<std::size_t>(i)].second;
        names[i] = members[static_cast<std::size_t>(i)].first;
    }
    list.attr("names") = names;
    return list;
}

// A fresh page costs a fault each, and on virtual machines a costly one. On
// Linux, large results are asked to come in huge pages (only whole huge pages
// inside the cells are advised), and the pages wholly inside the cells are
// then mapped in one call instead of one fault per 4 KiB as they are first
// written. Both are hints: where the kernel declines, writing maps the pages.
void prepare_pages(double* cells, std::size_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto begin = reinterpret_cast<std::uintptr_t>(cells);
    const std::uintptr_t end = begin + count * sizeof(double);
    auto advise_inside = [begin, end](std::uintptr_t unit, int advice) {
        // Rounds the start up and the end down to multiples of `unit`, which must be a power of
        // two for the mask to work. With a unit of 4096, cells from 10000 to 30000 give 12288 to
        // 28672, which is four whole pages.
        const std::uintptr_t first = (begin + unit - 1) & ~(unit - 1);
        const std::uintptr_t last = end & ~(unit - 1);
        // Cells that hold no whole unit leave last at or below first, and the unsigned difference
        // would then be zero or wrap to a huge length.
        if (last > first) {
            madvise(reinterpret_cast<void*>(first), last - first, advice);
        }
    };
    // The 2 MiB advice has to come before the populate call: once that call has mapped the range
    // in small pages, the advice is too late to shape those first faults.
    advise_inside(std::uintptr_t{1} << 21, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
    advise_inside(static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
#endif
#else
    static_cast<void>(cells);
    static_cast<void>(count);
#endif
}

}  // namespace

Rcpp::NumericVector to_r_vector(const Eigen::VectorXd& values) {
    // The cells start out undefined, which is harmless here because the copy below fills the whole
    // length before the vector is returned.
    Rcpp::NumericVector out(Rcpp::no_init(static_cast<R_xlen_t>(values.size())));
    std::copy(values.data(), values.data() + values.size(), out.begin());
    return out;
}

Rcpp::NumericMatrix new_r_matrix(Eigen::Index rows, Eigen::Index cols) {
    // R keeps matrix dimensions as int, so both counts must fit in one.
    Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(rows), static_cast<int>(cols)));
    prepare_pages(out.begin(), static_cast<std::size_t>(out.size()));
    return out;
}

PsiStorage psi_storage(Rcpp::NumericMatrix& matrix) {
    // Passes on the matrix's own memory, so what an estimator writes through the result lands in
    // the R matrix, which has to stay alive meanwhile.
    return PsiStorage(matrix.begin(), matrix.nrow(), matrix.ncol());
}

Rcpp::NumericMatrix to_r_matrix(const Eigen::MatrixXd& values) {
    Rcpp::NumericMatrix out = new_r_matrix(values.rows(), values.cols());
    // Eigen's default layout and R's are both column-major, so one flat copy keeps each cell in
    // its row and column.
    std::copy(values.data(), values.data() + values.size(), out.begin());
    return out;
}

Rcpp::List make_estimation_list(const Estimation& estimation) {
    return make_estimation_list_with_psi(estimation, to_r_matrix(estimation.psi));
}

Rcpp::List make_estimation_list_with_psi(const Estimation& estimation, const Rcpp::NumericMatrix& psi) {
    Rcpp::NumericVector estimates = to_r_vector(estimation.estimates);
    Rcpp::NumericMatrix vcov = to_r_matrix(estimation.vcov);
    Rcpp::NumericVector null_frac = to_r_vector(estimation.null_frac);
    Rcpp::NumericVector se_cutoff_ratio = to_r_vector(estimation.se_cutoff_ratio);
    return named_list({{"estimates", estimates},
                       {"vcov", vcov},
                       {"psi", psi},
                       {"null_frac", null_frac},
                       {"se_cutoff_ratio", se_cutoff_ratio}});
}

DeleteOneOutputs::DeleteOneOutputs(Eigen::Index subjects, Eigen::Index coefficients)
    : leave_one_out(new_r_matrix(subjects, coefficients)),
      item_disagreement(Rcpp::no_init(static_cast<R_xlen_t>(subjects))),
      chance_leave_one_out(new_r_matrix(subjects, coefficients)) {
    // The two matrices had their pages prepared by new_r_matrix; this vector is allocated directly
    // and needs its own call.
    prepare_pages(item_disagreement.begin(), static_cast<std::size_t>(item_disagreement.size()));
}

DeleteOneStorage DeleteOneOutputs::storage() {
    // The maps own nothing and point into this object's three R vectors, so they are valid only
    // while those vectors live.
    return DeleteOneStorage{
        Eigen::Map<Eigen::MatrixXd>(leave_one_out.begin(), leave_one_out.nrow(), leave_one_out.ncol()),
        Eigen::Map<Eigen::VectorXd>(item_disagreement.begin(), item_disagreement.size()),
        Eigen::Map<Eigen::MatrixXd>(chance_leave_one_out.begin(), chance_leave_one_out.nrow(),
                                    chance_leave_one_out.ncol())};
}

// Without items, the vector the estimator may have used as scratch is dropped.
Rcpp::List make_delete_one_list(const KappaDeleteOneEstimation& estimation, const DeleteOneOutputs& outputs) {
    Rcpp::NumericVector estimate = to_r_vector(estimation.estimate);
    // Copying an Rcpp vector shares the underlying R object, so keeping the estimator's output
    // here does not duplicate its cells.
    Rcpp::NumericVector item_disagreement =
        estimation.has_items ? outputs.item_disagreement : Rcpp::NumericVector(0);
    Rcpp::NumericVector chance = to_r_vector(estimation.chance);
    return named_list({{"estimate", estimate},
                       {"leave_one_out", outputs.leave_one_out},
                       {"item_disagreement", item_disagreement},
                       {"chance", chance},
                       {"chance_leave_one_out", outputs.chance_leave_one_out}});
}

Rcpp::List make_normal_fiml_list(const NormalFimlEstimation& estimation) {
    Rcpp::NumericVector estimates = to_r_vector(estimation.estimates);
    Rcpp::NumericMatrix vcov = to_r_matrix(estimation.vcov);
    Rcpp::NumericMatrix psi = to_r_matrix(estimation.psi);
    Rcpp::NumericVector null_frac = to_r_vector(estimation.null_frac);
    Rcpp::NumericVector mu = to_r_vector(estimation.mu);
    Rcpp::NumericMatrix Sigma = to_r_matrix(estimation.Sigma);
    Rcpp::IntegerVector iterations = Rcpp::IntegerVector::create(estimation.iterations);
    Rcpp::LogicalVector converged = Rcpp::LogicalVector::create(estimation.converged);
    return named_list({{"estimates", estimates},
                       {"vcov", vcov},
                       {"psi", psi},
                       {"null_frac", null_frac},
                       {"mu", mu},
                       {"Sigma", Sigma},
                       {"iterations", iterations},
                       {"converged", converged}});
}

NormalFimlList finish_normal_fiml(Result<NormalFimlEstimation>&& result) {
    NormalFimlList fitted;
    fitted.list = finish(std::move(result), [&fitted](NormalFimlEstimation&& estimation) {
        // finish() gives back only the list, so the flag is saved here, while the record still
        // exists.
        fitted.converged = estimation.converged;
        return make_normal_fiml_list(estimation);
    });
    return fitted;
}

Rcpp::List warn_unless_converged(const NormalFimlList& fitted, int max_iter) {
    if (!fitted.converged) {
        char text[80];
        // The fixed text takes 45 characters and an int at most 11, so with the terminator the
        // message needs no more than 57 of the 80 bytes.
        std::snprintf(text, sizeof text, "saturated EM did not converge in %d iterations.", max_iter);
        const Rcpp::Shield<SEXP> message(Rf_mkString(text));
        // The message stays shielded because building the call allocates. Evaluating it in the
        // base environment finds R's own warning() even if the user has defined a function of that
        // name.
        const Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("warning"), message));
        Rcpp::Rcpp_fast_eval(call, R_BaseEnv);
    }
    return fitted.list;
}

}  // namespace zentroval::r_interface
