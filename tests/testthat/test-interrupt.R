# Ctrl-C during a long call: a child R runs the call again and again, the
# test sends it SIGINT each time, and the child reports what each call ended
# with. Bounds are generous, so that a busy machine cannot fail the test; a
# call that ignores the interrupt runs for minutes and misses them all.

# Starts `calls` rounds of `call` in a fresh R and interrupts each round,
# the first after one second, the others after `later` seconds. Returns the
# child's lines, the seconds from each signal to the child's report, and
# whether the child finished.
interrupt_rounds <- function(setup, call, rounds, later = 0.2, patience = 30) {
    skip_on_os("windows")
    script <- tempfile(fileext = ".R")
    output <- tempfile(fileext = ".txt")
    on.exit(unlink(c(script, output)))
    library_dir <- dirname(find.package("zentroval"))
    writeLines(c(
        sprintf(".libPaths(c(%s, .libPaths()))", deparse(library_dir)),
        "suppressMessages(library(zentroval))",
        "cat('pid', Sys.getpid(), '\\n'); flush(stdout())",
        setup,
        sprintf("call <- function() %s", call),
        sprintf("rounds <- %d", rounds),
        "before <- NULL",
        "for (k in seq_len(rounds)) {",
        "    # Counters from the middle on, once R's own caches are warm.",
        "    if (k == rounds %/% 2) before <- gc()[, 'used']",
        "    cat('started', k, '\\n'); flush(stdout())",
        "    outcome <- tryCatch({ call(); 'value' }, interrupt = function(e) 'interrupt',",
        "                        error = function(e) conditionMessage(e))",
        "    cat('outcome', k, outcome, '\\n'); flush(stdout())",
        "}",
        "after <- gc()[, 'used']",
        "cat('grown', after - before, '\\n')",
        "cat('done\\n')"), script)
    rscript <- file.path(R.home("bin"), "Rscript")
    system2(rscript, c("--vanilla", shQuote(script)), stdout = output, stderr = output, wait = FALSE)
    lines <- function() if (file.exists(output)) readLines(output, warn = FALSE) else character()
    wait_for <- function(pattern, seconds) {
        until <- Sys.time() + seconds
        while (Sys.time() < until) {
            if (any(grepl(pattern, lines()))) return(TRUE)
            Sys.sleep(0.02)
        }
        FALSE
    }
    expect_true(wait_for("^pid ", patience), info = paste(lines(), collapse = "\n"))
    pid <- as.integer(sub("^pid ([0-9]+).*", "\\1", grep("^pid ", lines(), value = TRUE)[1]))
    finished <- FALSE
    on.exit(if (!finished) tools::pskill(pid, tools::SIGKILL), add = TRUE)
    latency <- rep(NA_real_, rounds)
    for (k in seq_len(rounds)) {
        if (!wait_for(sprintf("^started %d ", k), patience)) break
        Sys.sleep(if (k == 1) 1 else later)
        tools::pskill(pid, tools::SIGINT)
        sent <- Sys.time()
        if (!wait_for(sprintf("^outcome %d ", k), patience)) break
        latency[k] <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
    }
    finished <- wait_for("^done$", patience)
    list(lines = lines(), latency = latency, finished = finished)
}

expect_interrupted_every_round <- function(child, rounds) {
    info <- paste(child$lines, collapse = "\n")
    outcomes <- sub("^outcome [0-9]+ (.*) $", "\\1", grep("^outcome ", child$lines, value = TRUE))
    expect_identical(outcomes, rep("interrupt", rounds), info = info)
    expect_false(anyNA(child$latency), info = info)
    expect_true(child$finished, info = info)
    # Cells kept by R after the calls of the second half: fewer than one per call.
    grown <- scan(text = sub("^grown ", "", grep("^grown ", child$lines, value = TRUE)),
                  quiet = TRUE)
    expect_length(grown, 2)
    expect_true(all(grown < rounds %/% 2), info = info)
}

test_that("an EM that would run for minutes stops at Ctrl-C, every time, leaving nothing behind", {
    rounds <- 40
    child <- interrupt_rounds(
        c("x <- matrix(c(1L, 1L, 2L,  2L, 2L, 2L,  3L, NA, 3L,  1L, 2L, NA,",
          "              3L, 3L, 3L,  NA, 1L, 1L,  2L, 3L, 2L,  1L, 1L, 1L), ncol = 3, byrow = TRUE)",
          "control <- list(max_iter = .Machine$integer.max, tol = 0)"),
        "zentroval:::rcpp_kappa_raw(x, 'fiml', 'identity', NULL, control, NULL)", rounds)
    expect_interrupted_every_round(child, rounds)
})

test_that("long enumerations stop at Ctrl-C: subject tuples and subject pairs", {
    rounds <- 10
    # 70^5 subject tuples, each over 5^5 rater tuples.
    tuples <- interrupt_rounds(
        "x <- matrix(as.double(rep_len(c(1, 4, 2, 6, 3, 5, 7), 70 * 5)), 70, 5)",
        "zentroval:::rcpp_kappa_gwise_continuous(x, 'absolute', 'complete', 5L, .Machine$integer.max)", rounds)
    expect_interrupted_every_round(tuples, rounds)
    # Every ordered pair of 3e5 subjects.
    pairs <- interrupt_rounds(
        "x <- matrix(as.double(rep_len(1:7, 3e5 * 3)), 3e5, 3)",
        "zentroval:::rcpp_kappa_continuous(x, 'available', 'radical')", rounds)
    expect_interrupted_every_round(pairs, rounds)
})
