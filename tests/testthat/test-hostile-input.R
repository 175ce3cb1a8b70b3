# Calls that once crashed R, exhausted its memory or garbled the caller's
# words. Each call that could take R down runs in a child R process.

# Runs `code` in a fresh R with zentroval loaded, under a time limit and
# optionally a limit on virtual memory in kB; returns the child's output lines
# and exit status.
run_in_child <- function(code, seconds = 60, memory_kb = NULL) {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    library_dir <- dirname(find.package("zentroval"))
    writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(library_dir)),
                 "suppressMessages(library(zentroval))", code), script)
    rscript <- file.path(R.home("bin"), "Rscript")
    limit <- if (is.null(memory_kb)) "" else sprintf("ulimit -v %d; ", as.integer(memory_kb))
    command <- sprintf("%sexec timeout %d %s --vanilla %s 2>&1", limit, as.integer(seconds),
                       shQuote(rscript), shQuote(script))
    output <- suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE))
    list(output = output, status = attr(output, "status") %||% 0L)
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# Child code that prints the outcome of one call: "value" or the error text.
outcome_of <- function(call) {
    c(sprintf("outcome <- tryCatch({ %s; 'value' }, error = function(e) conditionMessage(e))", call),
      "cat('outcome:', outcome, '\\n', sep = '')")
}

expect_child_outcome <- function(call, expected, memory_kb = NULL) {
    child <- run_in_child(outcome_of(call), memory_kb = memory_kb)
    expect_identical(child$status, 0L, info = paste(child$output, collapse = "\n"))
    expect_true(paste0("outcome:", expected) %in% child$output,
                info = paste(c(call, child$output), collapse = "\n"))
}

memory_message <- "Memory ran out: these data need more memory than is available to R."

test_that("hundreds of thousands of missing ratings of one category do not exhaust the C stack", {
    skip_on_os("windows")
    # The completions are listed first; the rater-pair table that follows
    # needs more memory than the child may have.
    lone <- "matrix(c(1L, rep(NA_integer_, 299999L)), nrow = 1L)"
    expect_child_outcome(
        sprintf("zentroval:::rcpp_kappa_raw(%s, 'fiml', 'identity', NULL, list(), NULL)", lone),
        memory_message, memory_kb = 1500000)
    expect_child_outcome(
        sprintf("zentroval:::rcpp_kappa_fiml_multi(%s, 'identity', NULL, list(), NULL)", lone),
        memory_message, memory_kb = 1500000)
})

test_that("tables larger than any memory end with the library's message", {
    # K^2 weights of 2^31 - 1 columns wrap 64-bit byte counts: refused before
    # the column scores are made.
    widest <- matrix(integer(0), 0L, .Machine$integer.max)
    expect_error_message(rcpp_kappa_counts(widest, "identity", NULL), memory_message)
    expect_error_message(rcpp_kappa_counts_delete_one(widest, "identity", NULL), memory_message)
})

test_that("allocation failure under a memory limit ends with the library's message", {
    skip_on_os("windows")
    cases <- c(
        "zentroval:::rcpp_kappa_counts(matrix(1L, 1L, 100000L), 'identity', NULL)",
        "zentroval:::rcpp_kappa_vector(matrix(0.5, 2L, 30000L), 1L, 'ipw', 'absolute', 1)",
        "zentroval:::rcpp_kappa_raw(matrix(rep(1:2, 1e5), 2L), 'available', 'identity', NULL, list(), NULL)",
        "zentroval:::rcpp_kappa_delete_one(matrix(1:2e5, 2L), 'identity', NULL, NULL)",
        paste0("zentroval:::rcpp_kappa_raw(rbind(matrix(0:1, 4L, 31L), c(NA, integer(30))), 'fiml', ",
               "'identity', NULL, list(prune_tol = -1), NULL)"))
    for (call in cases) expect_child_outcome(call, memory_message, memory_kb = 1500000)
})

test_that("rater subsets are walked, not listed, however many the tuple budget allows", {
    skip_on_os("windows")
    skip_if_not(file.exists("/proc/self/stat"))
    # C(30, 15) = 1.55e8 subsets: a list of them outgrows any memory. The call
    # runs for hours; its peak resident size is read once it has used 4 s of
    # CPU, and it is then killed.
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(find.package("zentroval")))),
                 "suppressMessages(library(zentroval))",
                 paste0("zentroval:::rcpp_kappa_gwise_categorical(matrix(0:1, 4, 30), 'nominal', ",
                        "'complete', 15L, .Machine$integer.max, list())")), script)
    ticks <- as.integer(system("getconf CLK_TCK", intern = TRUE))
    command <- paste0(
        "ulimit -v 3000000; ", shQuote(file.path(R.home("bin"), "Rscript")), " --vanilla ",
        shQuote(script), " >/dev/null 2>&1 & pid=$!; ",
        "for i in $(seq 1200); do sleep 0.1; [ -r /proc/$pid/stat ] || break; ",
        "cpu=$(sed 's/.*) //' /proc/$pid/stat | awk '{print $12 + $13}'); ",
        sprintf("[ \"$cpu\" -ge %d ] && break; done; ", 4L * ticks),
        "grep VmHWM /proc/$pid/status; kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null; true")
    output <- system2("bash", c("-c", shQuote(command)), stdout = TRUE)
    peak_kb <- as.numeric(sub("^VmHWM:\\s*([0-9]+) kB$", "\\1", grep("^VmHWM:", output, value = TRUE)))
    expect_length(peak_kb, 1)
    expect_lt(peak_kb[1], 200 * 1024)
})

test_that("an information matrix beyond the memory left stops before the fit starts", {
    skip_on_os("windows")
    # 200 raters, saturated: 20 300 parameters, an information matrix of 3.3 GB.
    call <- paste0("{ set.seed(1); x <- matrix(rnorm(1000), 5, 200); x[1, 1] <- NA; ",
                   "cpu <- system.time(outcome <- tryCatch(zentroval:::rcpp_kappa_quadratic_fiml(",
                   "x, numeric(0), list(covariance = 'saturated')), ",
                   "error = function(e) conditionMessage(e)))[['user.self']]; ",
                   "cat('outcome:', outcome, '\\n', sep = ''); cat('cpu:', cpu < 2, '\\n', sep = '') }")
    child <- run_in_child(call, memory_kb = 2000000)
    expect_true(paste0("outcome:", memory_message) %in% child$output, info = paste(child$output, collapse = "\n"))
    expect_true("cpu:TRUE" %in% child$output, info = paste(child$output, collapse = "\n"))
})

test_that("variance components on many raters hold only their own model's matrices", {
    skip_on_os("windows")
    # The same 200 raters under variance components: four covariance
    # parameters, whatever the number of raters.
    call <- paste0("{ set.seed(1); x <- matrix(rnorm(1000), 5, 200) + rnorm(5); x[1, 1] <- NA; ",
                   "fit <- zentroval:::rcpp_kappa_quadratic_fiml(",
                   "x, numeric(0), list(covariance = 'variance_components')); ",
                   "cat('finite:', all(is.finite(fit$estimates)) && all(is.finite(fit$vcov)), '\\n', sep = '') }")
    child <- run_in_child(call, memory_kb = 2500000)
    expect_true("finite:TRUE" %in% child$output, info = paste(child$output, collapse = "\n"))
})

test_that("caller words in latin1 or bytes come back as the words passed", {
    latin1 <- "caf\xe9"
    Encoding(latin1) <- "latin1"
    bytes <- "caf\xe9"
    Encoding(bytes) <- "bytes"
    ratings <- two_rater_example()
    expect_error_message(raw(ratings, method = latin1), "Unknown method: caf\u00e9")
    expect_error_message(raw(ratings, weights = latin1), "Unknown weight type: caf\u00e9")
    expect_error_message(raw(ratings, method = bytes), "Unknown method: caf\\xe9")
    expect_error_message(rcpp_kappa_fiml_multi(ratings, c("identity", latin1), NULL, list(), NULL),
                         "Unknown weight type: caf\u00e9")
    expect_error_message(raw(ratings, "fiml", control = list(covariance = latin1)),
                         "Unknown normal-FIML covariance model: caf\u00e9")
    expect_error_message(rcpp_kappa_vector(matrix(1, 2, 2), 1L, "pairwise", latin1, 1),
                         "Unknown vector loss type: caf\u00e9")
    expect_error_message(rcpp_kappa_continuous(matrix(1, 2, 2), "available", bytes),
                         "Unknown weight type for continuous data: caf\\xe9")
    # The lowest byte above ASCII: escaped from bytes, and in latin1 the euro
    # sign, as R reads latin1 as Windows-1252; the message is UTF-8 either way.
    for (case in list(c("bytes", "Unknown method: caf\\x80"), c("latin1", "Unknown method: caf\u20ac"))) {
        word <- "caf\x80"
        Encoding(word) <- case[1]
        message <- tryCatch(raw(ratings, method = word), error = conditionMessage)
        expect_identical(message, case[2], label = case[1])
        expect_true(validUTF8(message), label = case[1])
    }
    # Invalid UTF-8 in a string that claims no encoding comes back as R
    # translates it.
    skip_if_not(l10n_info()$`UTF-8`)
    broken <- "a\xff%s"
    Encoding(broken) <- "unknown"
    expect_error_message(raw(ratings, method = broken), "Unknown method: a<ff>%s")
})

test_that("every returned vcov is exactly symmetric", {
    set.seed(11)
    for (trial in 1:20) {
        n <- sample(5:60, 1)
        K <- sample(2:5, 1)
        counts <- t(replicate(n, tabulate(sample.int(K, sample(2:6, 1), TRUE), K)))
        ratings <- matrix(sample(c(1:K, NA), n * 4, TRUE, prob = c(rep(1, K), 0.3)), n)
        ratings[1, ] <- 1L
        ratings[2, ] <- 2L
        continuous <- matrix(rnorm(n * 4), n)
        fits <- list(
            rcpp_kappa_counts(counts, "quadratic", NULL),
            raw(ratings, "available", "linear"),
            raw(ratings, "ipw", "quadratic"),
            raw(ratings, "gwet", "identity"),
            raw(ratings, "fiml", "quadratic"),
            rcpp_kappa_continuous(continuous, "ipw", "quadratic"),
            rcpp_kappa_quadratic(continuous, c(-3, 3)),
            rcpp_kappa_vector(continuous, 2L, "pairwise", "squared", c(1, 2)))
        for (fit in fits) expect_identical(fit$vcov, t(fit$vcov))
        for (fit in fits[-5]) expect_vcov_from_psi(fit)
    }
})

test_that("a coercion warning that warn = 2 turns into an error leaves nothing behind", {
    ratings <- matrix(as.numeric(rep(1:3, length.out = 2000)), 1000, 2)
    cases <- list(
        list(function() raw(ratings, categories = c(1, 2, 3e9)),
             "(converted from warning) NAs introduced by coercion to integer range"),
        list(function() raw(ratings, weights = "linear", values = c(1, 2, 3 + 1i)),
             "(converted from warning) imaginary parts discarded in coercion"),
        list(function() raw(ratings, "fiml", control = list(max_iter = 5, tol = 1e-3 + 1i)),
             "(converted from warning) imaginary parts discarded in coercion"))
    old <- options(warn = 2)
    on.exit(options(old))
    for (case in cases) {
        expect_error_message(case[[1]](), case[[2]])
        for (i in 1:10) try(case[[1]](), silent = TRUE)
        before <- gc()[, "used"]
        for (i in 1:300) try(case[[1]](), silent = TRUE)
        after <- gc()[, "used"]
        # The coerced copy of the ratings alone is 1000 Vcells a call.
        expect_lt(after[["Vcells"]] - before[["Vcells"]], 1000)
        expect_lt(after[["Ncells"]] - before[["Ncells"]], 100)
    }
    options(old)
    expect_equal(raw(ratings, weights = "linear", values = c(1, 2, 3))$estimates, raw(ratings, weights = "linear")$estimates)
})

test_that("a nullable argument is converted where it is read, after the checks that come before it", {
    old <- options(warn = 2)
    on.exit(options(old))
    expect_error_message(rcpp_kappa_raw(matrix(NA_integer_, 2, 2), "available", "identity", NULL,
                                        list(), c(1, 2, 3e9)),
                         "All ratings are missing.")
    expect_error_message(rcpp_kappa_raw(matrix(1:4, 2, 2), "available", "identity", NULL,
                                        list(), c(1, 2, 3e9)),
                         "(converted from warning) NAs introduced by coercion to integer range")
})
