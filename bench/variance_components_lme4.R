# Wall time of the continuous quadratic FIML fit under the variance-components
# covariance (free rater means), against lme4's ML fit of the same model,
#   lmer(y ~ factor(rater) + (1 | subject), REML = FALSE),
# on the long form of the same ratings. Both fit y = mean of the rater +
# subject effect + noise, so the subject and residual variances should agree;
# they are printed beside the times as a check that like is timed with like.
# lme4 is no dependency of the package: without it zentroval is timed alone.
#
# Designs (one R process, fixed seed): n = 2000 subjects, each rated by 4
# raters drawn at random out of R; and 200 subjects by 60 raters with 10% of
# the ratings missing (each subject keeps one at least). One fit each.
#
# Run after installing the package, pinned to one core:
#   R_LIBS=<library> taskset -c 1 Rscript bench/variance_components_lme4.R \
#     [--raters=50,100,200,500,1000] [--skip-zentroval=200,500,1000|all] \
#     [--no-dense] [--no-lme4]
# --skip-zentroval leaves out zentroval's fit for those R, 60 standing for the
# dense design (a slow build can then still time lme4 on every design).
args <- commandArgs(TRUE)
option <- function(name, default) {
    given <- grep(paste0("^--", name, "="), args, value = TRUE)
    if (length(given) == 0) default else sub(paste0("^--", name, "="), "", given[length(given)])
}
numbers <- function(text) as.numeric(strsplit(text, ",", fixed = TRUE)[[1]])
raters <- numbers(option("raters", "50,100,200,500,1000"))
skipped <- option("skip-zentroval", "")
skip_zentroval <- if (skipped == "all") c(raters, 60) else if (nzchar(skipped)) numbers(skipped) else numeric(0)
dense <- !("--no-dense" %in% args)
use_lme4 <- !("--no-lme4" %in% args) && requireNamespace("lme4", quietly = TRUE)
if (!use_lme4) cat("lme4 is not used (not installed, or --no-lme4): zentroval is timed alone.\n")

# Loaded up front, so neither first fit pays for loading its package.
invisible(loadNamespace("zentroval"))
fiml <- getFromNamespace("rcpp_kappa_quadratic_fiml", "zentroval")
if (use_lme4) invisible(loadNamespace("lme4"))

# Which raters rate each subject (n x per); a rater the draw left without a
# subject takes a slot from a rater holding more than one, so no column of the
# wide matrix is empty (the fit refuses those).
sparse_design <- function(n, R, per) {
    design <- t(vapply(seq_len(n), function(i) sample.int(R, per), integer(per)))
    counts <- tabulate(design, R)
    for (r in which(counts == 0)) {
        repeat {
            i <- sample.int(n, 1)
            j <- sample.int(per, 1)
            if (counts[design[i, j]] > 1) break
        }
        counts[design[i, j]] <- counts[design[i, j]] - 1
        design[i, j] <- r
        counts[r] <- 1
    }
    design
}

# Wide matrix (NA where unrated) and its long form, the cells taken together.
simulate <- function(n, R, rated) {
    rater_effect <- 0.7 * rnorm(R)
    subject_effect <- 1.5 * rnorm(n)
    subject <- row(rated)[rated]
    rater <- col(rated)[rated]
    y <- 4 + rater_effect[rater] + subject_effect[subject] + 0.8 * rnorm(length(subject))
    wide <- matrix(NA_real_, n, R)
    wide[cbind(subject, rater)] <- y
    list(wide = wide, long = data.frame(y = y, subject = factor(subject), rater = factor(rater)))
}

sparse_ratings <- function(n, R, per = 4) {
    design <- sparse_design(n, R, per)
    rated <- matrix(FALSE, n, R)
    rated[cbind(rep(seq_len(n), per), as.vector(design))] <- TRUE
    simulate(n, R, rated)
}

dense_ratings <- function(n, R, missing) {
    rated <- matrix(runif(n * R) >= missing, n, R)
    for (i in which(rowSums(rated) == 0)) rated[i, sample.int(R, 1)] <- TRUE
    simulate(n, R, rated)
}

# Elapsed seconds of one call, with its value or its error and any warnings.
timed <- function(run) {
    gc()
    warnings <- character(0)
    start <- proc.time()[["elapsed"]]
    value <- tryCatch(withCallingHandlers(run(), warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
    }), error = function(e) e)
    seconds <- proc.time()[["elapsed"]] - start
    failed <- inherits(value, "error")
    list(seconds = if (failed) NA_real_ else seconds, value = if (failed) NULL else value,
         error = if (failed) conditionMessage(value) else NULL, warnings = warnings)
}

# Subject and residual variance from zentroval's Sigma = G J + E I.
zentroval_fit <- function(wide) {
    fit <- timed(function() fiml(wide, NULL, list(covariance = "variance_components")))
    if (!is.null(fit$value)) {
        S <- fit$value$Sigma
        fit$variances <- c(S[1, 2], S[1, 1] - S[1, 2])
        fit$iterations <- fit$value$iterations
    }
    fit
}

lme4_fit <- function(long) {
    fit <- timed(function() lme4::lmer(y ~ factor(rater) + (1 | subject), data = long, REML = FALSE))
    if (!is.null(fit$value)) fit$variances <- as.data.frame(lme4::VarCorr(fit$value))$vcov
    fit
}

format_seconds <- function(fit) {
    if (is.null(fit)) "skipped" else if (!is.null(fit$error)) "error" else sprintf("%.2f", fit$seconds)
}
format_variances <- function(fit) {
    if (is.null(fit$variances)) "" else sprintf("%.4f/%.4f", fit$variances[1], fit$variances[2])
}

cat(sprintf("%-22s %12s %6s %12s %19s %19s\n", "design", "zentroval s", "iter", "lme4 s",
            "zentroval G/E", "lme4 G/E"))
report <- function(label, R, data) {
    z <- if (R %in% skip_zentroval) NULL else zentroval_fit(data$wide)
    l <- if (use_lme4) lme4_fit(data$long) else NULL
    cat(sprintf("%-22s %12s %6s %12s %19s %19s\n", label, format_seconds(z),
                if (is.null(z$iterations)) "" else z$iterations, format_seconds(l),
                format_variances(z), format_variances(l)))
    fits <- list(zentroval = z, lme4 = l)
    for (name in names(fits)) {
        if (!is.null(fits[[name]]$error)) cat("   ", name, "error:", fits[[name]]$error, "\n")
        for (w in unique(fits[[name]]$warnings)) cat("   ", name, "warning:", w, "\n")
    }
    flush(stdout())
}

# A seed per design, so that restricting --raters leaves the others' data as they were.
for (R in raters) {
    set.seed(20260311 + R)
    report(sprintf("n=2000 R=%g 4/subject", R), R, sparse_ratings(2000, R))
}
if (dense) {
    set.seed(20260312)
    report("n=200 R=60 10% NA", 60, dense_ratings(200, 60, 0.1))
}
