# The standing hostile sweep.
#
# Builds many calls from a fixed seed over every registered routine, with odd
# and hostile arguments (wrong types and shapes, empty and one-category data,
# missing and non-finite values, extreme codes and counts, unknown names with
# printf directives, long and non-UTF-8 strings, extreme control values, some
# calls under options(warn = 2)), and runs each call in its own forked child
# R process under a limit on its CPU time and a virtual-memory limit. It
# fails on a crash, a call past its CPU limit that is not known to be slow by
# its size (and that passes it again when re-run alone with a longer limit),
# an empty message or one naming a C++ type, an echoed word that does not come
# back verbatim, a returned list with wrong names or shapes, or a vcov that is
# not exactly symmetric or not psi'psi/n^2.
#
#   Rscript tests/hostile/sweep.R [--calls=3000] [--seed=20261217] [--jobs=2]
#       [--seconds=20] [--batch=25] [--memory-kb=2500000] [--lib=DIR] [--sanitizer-logs=DIR]
#       [--routines=name,name]
#
# --seconds is the CPU time a call may take: a busy machine stretches the wall
# clock, not the work, so the wall clock only ends a child that sleeps (after
# `wall_factor` times the limit).
# --routines restricts the sweep to the named rows. A routine that is not
# registered is skipped; one that is registered joins
# the sweep through its row in `routines` below. --memory-kb=0 runs without a
# memory limit (needed under AddressSanitizer) and then leaves out the calls
# that are large by their size; --sanitizer-logs names the
# directory that ASAN_OPTIONS/UBSAN_OPTIONS log_path write to, and any report
# found there fails the sweep. The failing calls are saved in R's session
# directory, which goes at exit; ZENTROVAL_SWEEP_KEEP names a lasting one.

options(warn = 1)
arguments <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), arguments, value = TRUE)
    if (length(hit) == 0) return(default)
    value <- sub(paste0("^--", name, "="), "", hit[length(hit)])
    if (is.numeric(default)) as.numeric(value) else value
}
calls <- option("calls", 3000)
seed <- option("seed", 20261217)
jobs <- option("jobs", 2)
seconds <- option("seconds", 20)
batch_size <- option("batch", 25)
memory_kb <- option("memory-kb", 2500000)
library_dir <- option("lib", "")
sanitizer_logs <- option("sanitizer-logs", "")
only <- option("routines", "")

# The memory limit must hold in every child, so the sweep restarts itself
# under it once.
if (memory_kb > 0 && !nzchar(Sys.getenv("ZENTROVAL_SWEEP_LIMITED"))) {
    script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
    command <- sprintf("ulimit -v %d && ZENTROVAL_SWEEP_LIMITED=1 exec %s --vanilla %s %s",
                       as.integer(memory_kb), shQuote(file.path(R.home("bin"), "Rscript")),
                       shQuote(script), paste(shQuote(arguments), collapse = " "))
    quit(status = system2("bash", c("-c", shQuote(command))))
}

if (nzchar(library_dir)) .libPaths(c(library_dir, .libPaths()))
suppressMessages(library(zentroval))
library(parallel)

int_max <- .Machine$integer.max
`%||%` <- function(x, y) if (is.null(x)) y else x

# ---------------------------------------------------------------------------
# Argument atoms. Each `valid_*` builds an argument the routine accepts; each
# `hostile_*` one that it must refuse or survive.

pick <- function(...) {
    options <- list(...)
    options[[sample.int(length(options), 1)]]
}
one_of <- function(x) x[[sample.int(length(x), 1)]]
chance <- function(p) runif(1) < p

encoded <- function(text, encoding) {
    Encoding(text) <- encoding
    text
}

hostile_word <- function() {
    pick("%s%s%s%n", "%d %x %p %%", "Linear", "FIML", "", " identity", "identity\n",
         encoded("caf\xe9", "latin1"), encoded("caf\xe9\xff%s", "bytes"),
         encoded("a\xffb\xfe", "unknown"), "\u00e9t\u00e9 \u2603",
         strrep("w%", sample(c(100, 5000), 1)), NA_character_, "NA")
}
hostile_string_argument <- function() {
    pick(hostile_word(), hostile_word(), hostile_word(), character(0), c("identity", "linear"),
         NULL, 1L, list("identity"), TRUE)
}

missing_mask <- function(n, R, p) matrix(runif(n * R) < p, n, R)

valid_labels <- function(n = sample(c(1:12, 40), 1), R = sample(1:6, 1), K = sample(1:5, 1),
                         p_missing = pick(0, 0, 0.2, 0.5)) {
    labels <- one_of(list(seq_len(K), c(-3L, 0L, 7L, 11L, 100L)[seq_len(K)],
                          c(-int_max, 0L, int_max)[seq_len(min(K, 3))]))
    x <- matrix(sample(labels, n * R, TRUE), n, R)
    x[missing_mask(n, R, p_missing)] <- NA_integer_
    x
}

hostile_labels <- function() {
    n <- sample(0:8, 1)
    R <- sample(0:5, 1)
    pick(matrix(integer(0), n, 0L), matrix(integer(0), 0L, R), matrix(NA_integer_, n, R),
         {
             x <- valid_labels()
             x[, 1] <- NA_integer_
             x
         },
         matrix(1L, sample(1:6, 1), sample(1:4, 1)),
         # raters who never meet
         {
             x <- matrix(NA_integer_, 6, 4)
             x[1:3, 1:2] <- sample(1:2, 6, TRUE)
             x[4:6, 3:4] <- sample(1:2, 6, TRUE)
             x
         },
         matrix(sample(c(-int_max, int_max, NA), 12, TRUE), 4),
         matrix(sample(1:2, 4000, TRUE), 2, 2000),
         matrix(c(1.5, 2.7, NaN, Inf, -Inf, 1e10, -1, 3), 4),
         matrix(c(TRUE, FALSE, NA, TRUE), 2), matrix(as.raw(0:3), 2), matrix(c(1i, 2, 3, 4), 2),
         matrix(c("1", "2", "a", NA), 2), 1:6, list(1L, 2L), NULL, data.frame(a = 1:3, b = 3:1),
         array(1L, c(2, 2, 2)))
}

valid_codes <- function() {
    x <- valid_labels(K = 1)
    K <- sample(1:4, 1)
    x[!is.na(x)] <- sample(0:(K - 1), sum(!is.na(x)), TRUE)
    if (chance(0.3)) x[is.na(x)] <- -1L
    x
}
hostile_codes <- function() {
    pick(hostile_labels(), matrix(c(0L, 1L, -2L, 1L), 2), matrix(c(0L, int_max, 1L, 0L), 2),
         matrix(c(0L, 250L, 1L, 0L), 2), matrix(-1L, 3, 3))
}

valid_numbers <- function(n = sample(c(1:12, 40), 1), R = sample(1:6, 1), p_missing = pick(0, 0, 0.2)) {
    x <- matrix(one_of(list(rnorm(n * R), round(runif(n * R, 1, 5)), rnorm(n * R) * 1e6 + 1e9)), n, R)
    x[missing_mask(n, R, p_missing)] <- pick(NA_real_, NaN, Inf, -Inf)
    x
}
hostile_numbers <- function() {
    n <- sample(0:8, 1)
    R <- sample(0:5, 1)
    pick(matrix(numeric(0), n, 0L), matrix(numeric(0), 0L, R), matrix(NaN, n, R),
         matrix(c(Inf, -Inf, NA, NaN), 2), matrix(2, sample(1:6, 1), sample(1:4, 1)),
         matrix(c(1e308, -1e308, 1.7e308, -1.7e308, 5e-324, 0), 3),
         matrix(c(1e-300, 2e-300, 3e-300, 1e-300), 2), valid_numbers(p_missing = 0.7),
         {
             x <- valid_numbers()
             x[, 1] <- NA
             x
         },
         {
             x <- matrix(NA_real_, 6, 4)
             x[1:3, 1:2] <- rnorm(6)
             x[4:6, 3:4] <- rnorm(6)
             x
         },
         matrix(rnorm(4000), 2, 2000), matrix(c(1L, NA, 3L, 4L), 2), matrix(c(TRUE, NA), 2, 2),
         matrix(c("1", "x"), 2, 2), 1:4, list(1, 2), NULL, matrix(c(1i, 2i), 1))
}

valid_counts <- function(n = sample(c(1:12, 40), 1), K = sample(1:5, 1), m = sample(2:6, 1)) {
    t(vapply(seq_len(n), function(i) tabulate(sample.int(K, if (chance(0.8)) m else sample(1:m, 1), TRUE), K),
             integer(K)))
}
hostile_counts <- function() {
    n <- sample(0:8, 1)
    pick(matrix(integer(0), n, 0L), matrix(integer(0), 0L, sample(1:5, 1)), matrix(0L, 3, 3),
         matrix(c(1L, -1L, 2L, 0L), 2), matrix(c(int_max, 1L, 0L, int_max), 2),
         matrix(c(NA, 1L, 2L, 1L), 2), matrix(1L, 1, 1), matrix(c(1L, 1L), 1),
         matrix(c(2.5, 1, 1, 2), 2), valid_counts(K = 1), valid_counts(m = 40),
         matrix(integer(0), 0L, int_max), matrix(1L, 1L, 2000L), hostile_labels())
}

valid_values <- function() pick(NULL, NULL, NULL, as.numeric(1:sample(1:5, 1)))
hostile_values <- function() {
    pick(numeric(0), c(1, NA, 3), c(Inf, -Inf), c(NaN, 1), c(1e308, -1e308, 0), rep(1, 10),
         c(3, 1, 2), "a", list(1, 2), 1:3, TRUE, c(1e-300, 2e-300))
}

valid_categories <- function() pick(NULL, NULL, NULL, NULL, NULL, 1:5, c(-3L, 0L, 7L, 11L, 100L))
hostile_categories <- function() {
    pick(integer(0), c(2L, NA), c(1L, 1L), c(2.7, 1), "a", c(int_max, -int_max, 0L), 5:1,
         list(1L), 1:2000)
}

valid_control <- function() {
    pick(list(), list(), list(max_iter = 200L, tol = 1e-6), list(prune_tol = 0), list(flatten = 0.5),
         list(covariance = "variance_components", mean = "equal"),
         list(covariance = "saturated", mean = "free", info_rcond = 1e-4))
}
hostile_control <- function() {
    entry <- pick(list(tol = pick(-1, 0, NaN, Inf, 1e-300, 1, NA)),
                  list(max_iter = pick(0L, -1L, 1L, NA_integer_, 2.5, "x", 5L)),
                  list(prune_tol = pick(-1, 1, NaN, Inf)),
                  list(start_alpha = pick(-1, 0, Inf, NaN, 1e300)),
                  list(info_rcond = pick(-1, 0, 2, NaN, Inf)),
                  list(flatten = pick(-1, 1e300, NaN, Inf)),
                  list(covariance = hostile_word()), list(mean = hostile_word()),
                  list(covariance = c("saturated", "free")), list(tol = c(1, 2)), list(tol = NULL),
                  list(tol = "a"), list(1, 2))
    pick(entry, c(entry, valid_control()), 1, "tol", NULL, list(list()))
}

valid_int <- function(values) one_of(as.list(values))
hostile_int <- function() {
    pick(0L, -1L, NA_integer_, int_max, -int_max, 2.5, "2", integer(0), c(1L, 2L), NULL, TRUE, NaN, 1e10)
}

valid_weight_vector <- function(K) pick(rep(1, K), seq_len(K) / K, c(rep(0, K - 1), 2))
hostile_weight_vector <- function() {
    pick(numeric(0), -1, c(1, -1), NaN, Inf, c(0, 0), 1e-12, 1e308, "a", NULL, 1:3)
}

weights_table <- c("identity", "unweighted", "linear", "quadratic", "ordinal", "radical", "ratio",
                   "circular", "bipolar")
continuous_weights <- c("identity", "unweighted", "linear", "quadratic", "radical", "ratio")

vector_ratings <- function() {
    K <- sample(1:3, 1)
    R <- sample(2:4, 1)
    x <- valid_numbers(R = R * K, p_missing = pick(0, 0.2))
    list(ratings = x, K = K)
}

# ---------------------------------------------------------------------------
# One row per routine, keyed by name, with its argument count, the kind of
# list it returns, the number of coefficients, a builder of valid arguments and
# a builder of a hostile replacement for each argument.

routines <- list(
    raw = list(
        count = 6, result = "estimation", coefficients = 3,
        valid = function() list(valid_labels(), one_of(c("available", "ipw", "gwet", "fiml")),
                                one_of(weights_table), valid_values(), valid_control(), valid_categories()),
        hostile = list(hostile_labels, hostile_string_argument, hostile_string_argument, hostile_values,
                       hostile_control, hostile_categories)),
    delete_one = list(
        count = 4, result = "delete_one", coefficients = 3,
        valid = function() list(valid_labels(p_missing = pick(0, 0, 0.1)), one_of(weights_table),
                                valid_values(), valid_categories()),
        hostile = list(hostile_labels, hostile_string_argument, hostile_values, hostile_categories)),
    fiml_multi = list(
        count = 5, result = "multi", coefficients = 3,
        valid = function() list(valid_labels(), sample(weights_table, sample(1:3, 1), TRUE), valid_values(),
                                valid_control(), valid_categories()),
        hostile = list(hostile_labels,
                       function() pick(character(0), c("identity", hostile_word()), hostile_word(),
                                       c(NA, "linear"), 1:2, NULL),
                       hostile_values, hostile_control, hostile_categories)),
    fiml_counts = list(
        count = 5, result = "estimation", coefficients = 2,
        valid = function() {
            m <- sample(2:5, 1)
            list(valid_counts(m = m), one_of(weights_table), valid_values(), m, valid_control())
        },
        hostile = list(hostile_counts, hostile_string_argument, hostile_values, hostile_int, hostile_control)),
    quadratic = list(
        count = 2, result = "estimation", coefficients = 3,
        valid = function() list(valid_numbers(), pick(c(1, 5), as.numeric(1:5), c(-2, 2))),
        hostile = list(hostile_numbers, hostile_values)),
    quadratic_fiml = list(
        count = 3, result = "normal", coefficients = NA,
        valid = function() list(valid_numbers(), pick(NULL, c(1, 5), numeric(0)), valid_control()),
        hostile = list(hostile_numbers, hostile_values, hostile_control)),
    counts = list(
        count = 3, result = "estimation", coefficients = 2,
        valid = function() list(valid_counts(), one_of(weights_table), valid_values()),
        hostile = list(hostile_counts, hostile_string_argument, hostile_values)),
    counts_delete_one = list(
        count = 3, result = "delete_one", coefficients = 2,
        valid = function() list(valid_counts(), one_of(weights_table), valid_values()),
        hostile = list(hostile_counts, hostile_string_argument, hostile_values)),
    continuous = list(
        count = 3, result = "estimation", coefficients = 2,
        valid = function() list(valid_numbers(), one_of(c("available", "ipw", "gwet")),
                                one_of(continuous_weights)),
        hostile = list(hostile_numbers, hostile_string_argument, hostile_string_argument)),
    continuous_delete_one = list(
        count = 2, result = "delete_one", coefficients = 2,
        valid = function() list(valid_numbers(p_missing = 0), one_of(continuous_weights)),
        hostile = list(hostile_numbers, hostile_string_argument)),
    vector = list(
        count = 5, result = "estimation", coefficients = 2,
        valid = function() {
            v <- vector_ratings()
            list(v$ratings, v$K, one_of(c("pairwise", "ipw")), one_of(c("hamming", "absolute", "squared", "rms")),
                 valid_weight_vector(v$K))
        },
        hostile = list(hostile_numbers, hostile_int, hostile_string_argument, hostile_string_argument,
                       hostile_weight_vector)),
    vector_quadratic_fiml = list(
        count = 5, result = "normal", coefficients = NA,
        valid = function() {
            v <- vector_ratings()
            list(v$ratings, v$K, diag(v$K), valid_control(), pick(numeric(0), rep(4, v$K)))
        },
        hostile = list(hostile_numbers, hostile_int,
                       function() pick(matrix(-1, 2, 2), matrix(NaN, 1, 1), matrix(1, 2, 3), diag(0),
                                       matrix(1e308, 2, 2), "a", NULL),
                       hostile_control, hostile_weight_vector)),
    gwise_categorical = list(
        count = 6, result = "estimation", coefficients = 2,
        valid = function() list(valid_codes(), one_of(c("nominal", "hubert")),
                                one_of(c("complete", "ipw", "fiml")), valid_int(c(0L, 2L, 3L)),
                                valid_int(c(100L, 100000L)), valid_control()),
        hostile = list(hostile_codes, hostile_string_argument, hostile_string_argument, hostile_int,
                       hostile_int, hostile_control)),
    gwise_continuous = list(
        count = 5, result = "estimation", coefficients = 2,
        valid = function() list(valid_numbers(), one_of(c("absolute", "quadratic", "hubert")),
                                one_of(c("complete", "ipw")), valid_int(c(0L, 2L, 3L)),
                                valid_int(c(100L, 100000L))),
        hostile = list(hostile_numbers, hostile_string_argument, hostile_string_argument, hostile_int,
                       hostile_int))
)

# Calls whose size alone makes them slow or large; past the time limit they
# count as slow, not as hangs.
large_calls <- list(
    raw = function() list(matrix(sample(1:2, 2e5, TRUE), 2), "available", "identity", NULL, list(), NULL),
    delete_one = function() list(matrix(1:2e5, 2), "identity", NULL, NULL),
    counts = function() list(matrix(1L, 1L, 100000L), "identity", NULL),
    vector = function() list(matrix(0.5, 2L, 30000L), 1L, "ipw", "absolute", 1),
    fiml_multi = function() list(rbind(matrix(0:1, 4L, 31L), c(NA, integer(30))), "identity", NULL,
                                 list(prune_tol = -1), NULL),
    fiml_counts = function() list(rbind(c(30L, 30L, integer(8)), rep(6L, 10)), "identity", NULL, 60L, list()),
    quadratic_fiml = function() list(matrix(rnorm(4000), 2L, 2000L), NULL, list()),
    vector_quadratic_fiml = function() list(matrix(rnorm(8000), 2L, 4000L), 2L, diag(2), list(), numeric(0)),
    gwise_categorical = function() list(matrix(0:1, 2L, 33L), "nominal", one_of(c("complete", "ipw", "fiml")),
                                        16L, int_max, list()),
    gwise_continuous = function() list(matrix(rnorm(66), 2L, 33L), "absolute", one_of(c("complete", "ipw")),
                                       16L, int_max)
)

# ---------------------------------------------------------------------------
# Building the calls.

registered <- names(getDLLRegisteredRoutines("zentroval")$.Call)
symbol_of <- function(name) paste0("_zentroval_rcpp_kappa_", name)
present <- Filter(function(name) symbol_of(name) %in% registered, names(routines))
for (name in present) {
    info <- getDLLRegisteredRoutines("zentroval")$.Call[[symbol_of(name)]]
    if (info$numParameters != routines[[name]]$count) {
        stop(sprintf("%s is registered with %d arguments, the sweep expects %d", name,
                     info$numParameters, routines[[name]]$count))
    }
}
skipped <- setdiff(names(routines), present)
if (nzchar(only)) {
    wanted <- strsplit(only, ",", fixed = TRUE)[[1]]
    unknown <- setdiff(wanted, names(routines))
    if (length(unknown) > 0) stop("no sweep row for: ", paste(unknown, collapse = ", "))
    present <- intersect(present, wanted)
}

# The continuous g-wise chance term of the "absolute" distance costs
# n^g (q + R^g) distance evaluations, and the tuple limit bounds n^g and R^g
# one at a time: a call of ordinary look can be slow by its size.
slow_by_cost <- function(name, args) {
    if (name != "gwise_continuous" || !identical(args[[2]], "absolute")) return(FALSE)
    x <- args[[1]]
    g <- args[[4]]
    if (!is.matrix(x) || !is.numeric(g) || length(g) != 1 || is.na(g)) return(FALSE)
    R <- ncol(x)
    g <- if (g <= 0) R else trunc(g)
    g >= 2 && g <= R && nrow(x)^g * (choose(R, g) + R^g) > 1e8
}

build_call <- function(i) {
    name <- one_of(present)
    row <- routines[[name]]
    slow <- FALSE
    # Without a memory limit the large calls could take the machine's memory.
    if (memory_kb > 0 && !is.null(large_calls[[name]]) && chance(0.004)) {
        args <- large_calls[[name]]()
        slow <- TRUE
    } else {
        args <- row$valid()
        mutated <- sample.int(row$count, sample(0:2, 1, prob = c(0.25, 0.5, 0.25)))
        for (k in mutated) args[k] <- list(row$hostile[[k]]())
    }
    list(index = i, name = name, args = args, warn = if (chance(0.15)) 2 else 0,
         slow = slow || slow_by_cost(name, args))
}

set.seed(seed)
specs <- lapply(seq_len(calls), build_call)

# ---------------------------------------------------------------------------
# Checks, run inside the child on its own outcome.

echo_prefixes <- c("Unknown weight type: ", "Unknown method: ", "Unknown normal-FIML covariance model: ",
                   "Unknown normal-FIML mean model: ", "Unknown weight type for continuous data: ",
                   "Unknown method for continuous data: ", "Unknown continuous weight type: ",
                   "Unknown vector loss type: ", "Unknown vector method: ",
                   "Unknown categorical g-wise distance: ", "Unknown categorical g-wise method: ",
                   "Unknown continuous g-wise distance: ", "Unknown continuous g-wise method: ")

# The text a word must come back as: UTF-8; a "bytes" string with every byte
# above ASCII written as \xNN, invalid bytes of other strings as R's
# translation writes them, <xx>.
echo_form <- function(word) {
    if (is.na(word)) return("NA")
    hex <- function(text, form) {
        bytes <- as.integer(charToRaw(text))
        paste0(ifelse(bytes >= 128, sprintf(form, bytes), vapply(bytes, function(b) rawToChar(as.raw(b)), "")),
               collapse = "")
    }
    if (Encoding(word) == "bytes") return(hex(word, "\\x%02x"))
    utf8 <- enc2utf8(word)
    if (validUTF8(utf8)) utf8 else hex(utf8, "<%02x>")
}

words_of <- function(args) {
    words <- character()
    for (a in args) {
        if (is.list(a)) a <- unlist(a[vapply(a, is.character, TRUE)])
        # Names given as numbers or logicals arrive coerced to strings.
        if (is.atomic(a) && !is.character(a) && length(a) < 10) a <- as.character(a)
        if (is.character(a)) words <- c(words, vapply(a, echo_form, "", USE.NAMES = FALSE))
    }
    words
}

cpp_type <- "std::|bad_alloc|bad_variant|length_error|c\\+\\+ exception|Rcpp::|typeid|St[0-9]+[a-z_]"

check_error <- function(message, args) {
    problems <- character()
    if (!nzchar(trimws(message))) problems <- c(problems, "empty message")
    if (grepl(cpp_type, message)) problems <- c(problems, "message names a C++ type")
    if (identical(message, "Unknown error.")) problems <- c(problems, "error code outside the table")
    for (prefix in echo_prefixes) {
        if (startsWith(message, prefix)) {
            word <- substring(message, nchar(prefix, "bytes") + 1)
            if (!(word %in% words_of(args))) problems <- c(problems, "echoed word not verbatim")
            break
        }
    }
    problems
}

list_names <- list(
    estimation = c("estimates", "vcov", "psi", "null_frac", "se_cutoff_ratio"),
    delete_one = c("estimate", "leave_one_out", "item_disagreement", "chance", "chance_leave_one_out"),
    normal = c("estimates", "vcov", "psi", "null_frac", "mu", "Sigma", "iterations", "converged"))

plain_double <- function(x, dims) {
    is.double(x) && identical(names(attributes(x)), if (dims) "dim" else NULL)
}

check_estimation <- function(value, n, p) {
    problems <- character()
    if (!plain_double(value$estimates, FALSE)) return("estimates not a plain numeric vector")
    p <- if (is.na(p)) length(value$estimates) else p
    if (length(value$estimates) != p) problems <- c(problems, "wrong number of estimates")
    v <- value$vcov
    psi <- value$psi
    if (!plain_double(v, TRUE) || !identical(dim(v), as.integer(c(p, p)))) return(c(problems, "vcov shape"))
    if (!plain_double(psi, TRUE) || ncol(psi) != p || (!is.na(n) && nrow(psi) != n)) {
        return(c(problems, "psi shape"))
    }
    if (!identical(v, t(v))) problems <- c(problems, "vcov not exactly symmetric")
    for (part in c("null_frac", "se_cutoff_ratio")) {
        x <- value[[part]]
        if (!is.null(x) && (!plain_double(x, FALSE) || !(length(x) %in% c(0, p)))) {
            problems <- c(problems, paste(part, "shape"))
        }
    }
    if (nrow(psi) > 0 && all(is.finite(psi)) && all(is.finite(v))) {
        expected <- crossprod(psi) / nrow(psi)^2
        if (max(abs(v - expected)) > 1e-8 * max(1, abs(expected))) problems <- c(problems, "vcov != psi'psi/n^2")
    }
    problems
}

check_value <- function(value, spec) {
    row <- routines[[spec$name]]
    if (!is.list(value) || is.data.frame(value)) return("not a list")
    first <- spec$args[[1]]
    n <- if (is.matrix(first) || is.data.frame(first)) nrow(first) else NA
    # The normal-theory fits keep only subjects with at least one finite rating.
    if (row$result == "normal" && is.matrix(first) && !is.character(first)) {
        n <- sum(rowSums(is.finite(first)) > 0)
    }
    if (row$result == "multi") {
        if (!identical(names(attributes(value)), "names") ||
            !identical(names(value), enc2native(spec$args[[2]]))) {
            return("multi list names")
        }
        return(unique(unlist(lapply(value, function(v) {
            if (!identical(names(v), list_names$estimation)) "names" else check_estimation(v, n, row$coefficients)
        }))))
    }
    if (!identical(names(attributes(value)), "names") || !identical(names(value), list_names[[row$result]])) {
        return("list names")
    }
    if (row$result == "delete_one") {
        p <- row$coefficients
        problems <- character()
        if (!plain_double(value$estimate, FALSE) || length(value$estimate) != p) problems <- "estimate shape"
        for (part in c("leave_one_out", "chance_leave_one_out")) {
            x <- value[[part]]
            if (!plain_double(x, TRUE) || (!is.na(n) && nrow(x) != n)) problems <- c(problems, paste(part, "shape"))
        }
        if (!plain_double(value$leave_one_out, TRUE) || ncol(value$leave_one_out) != p) {
            problems <- c(problems, "leave_one_out columns")
        }
        return(problems)
    }
    problems <- check_estimation(value, n, row$coefficients)
    if (row$result == "normal") {
        if (!is.integer(value$iterations) || length(value$iterations) != 1) problems <- c(problems, "iterations")
        if (!is.logical(value$converged) || length(value$converged) != 1) problems <- c(problems, "converged")
        S <- value$Sigma
        if (!plain_double(S, TRUE) || nrow(S) != ncol(S)) problems <- c(problems, "Sigma shape")
        if (!plain_double(value$mu, FALSE)) problems <- c(problems, "mu shape")
    }
    problems
}

# Runs in the forked child; always returns a list, so that a NULL can only
# mean a child that died.
run_one <- function(spec) {
    warnings <- 0L
    options(warn = spec$warn)
    invoke <- function() {
        tryCatch(list(kind = "value", value = do.call(.Call, c(list(symbol_of(spec$name)), spec$args,
                                                                 list(PACKAGE = "zentroval")))),
                 error = function(e) list(kind = "error", message = conditionMessage(e)))
    }
    outcome <- if (spec$warn >= 2) invoke() else withCallingHandlers(invoke(), warning = function(w) {
        warnings <<- warnings + 1L
        invokeRestart("muffleWarning")
    })
    if (outcome$kind == "error") {
        list(kind = "error", message = outcome$message, problems = check_error(outcome$message, spec$args),
             warnings = warnings)
    } else {
        list(kind = "value", message = NA_character_, problems = check_value(outcome$value, spec),
             warnings = warnings)
    }
}

# ---------------------------------------------------------------------------
# Running the calls, `jobs` forked children at a time. A child runs a batch of
# calls (forking is the dearest part of a call); a batch whose child dies or
# outlives its limit is run again one call per child, which names the call
# and judges it alone. A call alone past its limit runs once more with
# `retry_factor` times the limit before it counts as a hang. Calls slow by
# their size always run alone.

retry_factor <- 3
wall_factor <- 30
clock_ticks <- suppressWarnings(as.numeric(system("getconf CLK_TCK", intern = TRUE)))
if (length(clock_ticks) != 1 || is.na(clock_ticks) || clock_ticks <= 0) clock_ticks <- 100

# CPU seconds a child has used, from the kernel's count (user and system
# time); NA where the system does not show it.
cpu_seconds <- function(pid) {
    stat <- tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE),
                     error = function(e) character(), warning = function(w) character())
    if (length(stat) == 0) return(NA_real_)
    fields <- strsplit(sub("^.*\\) ", "", stat[1]), " ", fixed = TRUE)[[1]]
    sum(as.numeric(fields[12:13])) / clock_ticks
}

# Past its limit: CPU time over the limit, or (where CPU time cannot be read,
# or the child sleeps) the wall clock far beyond it.
past_limit <- function(entry) {
    limit <- entry$unit$limit %||% seconds
    wall <- as.numeric(Sys.time() - entry$start, units = "secs")
    cpu <- cpu_seconds(entry$job$pid)
    if (is.na(cpu)) cpu <- wall
    cpu > limit || wall > wall_factor * limit
}

units <- list()
batch <- integer()
for (i in seq_along(specs)) {
    if (specs[[i]]$slow) {
        units[[length(units) + 1]] <- list(calls = i, alone = TRUE)
    } else {
        batch <- c(batch, i)
        if (length(batch) == batch_size) {
            units[[length(units) + 1]] <- list(calls = batch, alone = FALSE)
            batch <- integer()
        }
    }
}
if (length(batch) > 0) units[[length(units) + 1]] <- list(calls = batch, alone = FALSE)

records <- vector("list", length(specs))
running <- list()
retried <- integer()
started <- Sys.time()
alone_record <- function(i, kind) {
    slow <- kind == "hang" && specs[[i]]$slow
    list(kind = if (slow) "slow" else kind, message = NA_character_,
         problems = if (slow) character() else if (kind == "hang") "past the time limit" else "child died",
         warnings = 0L)
}
finish_unit <- function(unit, outcome, kind) {
    if (!is.null(outcome)) {
        records[unit$calls] <<- outcome
    } else if (unit$alone && kind == "hang" && !specs[[unit$calls]]$slow && is.null(unit$limit)) {
        retried <<- c(retried, unit$calls)
        units <<- c(units, list(list(calls = unit$calls, alone = TRUE, limit = retry_factor * seconds)))
    } else if (unit$alone) {
        records[[unit$calls]] <<- alone_record(unit$calls, kind)
    } else {
        units <<- c(units, lapply(unit$calls, function(i) list(calls = i, alone = TRUE)))
    }
}
while (length(units) > 0 || length(running) > 0) {
    while (length(running) < jobs && length(units) > 0) {
        unit <- units[[1]]
        units <- units[-1]
        job <- mcparallel(lapply(specs[unit$calls], run_one), silent = TRUE)
        running[[as.character(job$pid)]] <- list(job = job, unit = unit, start = Sys.time())
    }
    done <- mccollect(lapply(running, `[[`, "job"), wait = FALSE, timeout = 0.01)
    for (pid in names(done)) {
        finish_unit(running[[pid]]$unit, done[[pid]], "crash")
        running[[pid]] <- NULL
    }
    for (pid in names(running)) {
        entry <- running[[pid]]
        if (past_limit(entry)) {
            tools::pskill(entry$job$pid, tools::SIGKILL)
            suppressWarnings(mccollect(entry$job, wait = TRUE))
            finish_unit(entry$unit, NULL, "hang")
            running[[pid]] <- NULL
        }
    }
}
elapsed <- as.numeric(Sys.time() - started, units = "secs")

# ---------------------------------------------------------------------------
# Report.

kind <- vapply(records, `[[`, "", "kind")
routine <- vapply(specs, `[[`, "", "name")
failed <- which(lengths(lapply(records, `[[`, "problems")) > 0)

cat(sprintf("hostile sweep: %d calls, seed %d, %d jobs, %gs CPU per call, memory limit %s, %.0fs\n",
            length(specs), seed, jobs, seconds, if (memory_kb > 0) paste(memory_kb, "kB") else "none",
            elapsed))
cat(sprintf("re-run alone with %gs CPU: %d%s\n", retry_factor * seconds, length(retried),
            if (length(retried) > 0) paste0(" (#", paste(retried, collapse = ", #"), ")") else ""))
if (length(skipped) > 0) cat("not registered, skipped:", paste(skipped, collapse = ", "), "\n")
table_kinds <- c("value", "error", "crash", "hang", "slow")
figures <- t(vapply(present, function(name) {
    vapply(table_kinds, function(k) sum(kind[routine == name] == k), 0)
}, numeric(length(table_kinds))))
figures <- cbind(calls = rowSums(figures), figures)
print(figures)
cat(sprintf("warnings seen: %d\n", sum(vapply(records, `[[`, 0L, "warnings"))))

# Distinct messages, with echoed words folded into <word>.
messages <- vapply(records[kind == "error"], `[[`, "", "message")
for (prefix in echo_prefixes) {
    hit <- startsWith(messages, prefix)
    messages[hit] <- paste0(prefix, "<word>")
}
messages <- sub("^(Not compatible with requested type|Expecting a single string value|Not a matrix|Expecting a single value).*",
                "\\1: ...", messages)
distinct <- sort(table(messages), decreasing = TRUE)
cat(sprintf("distinct messages: %d\n", length(distinct)))
for (m in names(distinct)) cat(sprintf("%7d  %s\n", distinct[[m]], substr(m, 1, 160)))

sanitizer_reports <- 0
if (nzchar(sanitizer_logs)) {
    sanitizer_reports <- length(list.files(sanitizer_logs))
    cat(sprintf("sanitizer reports: %d\n", sanitizer_reports))
}

if (length(failed) > 0 || sanitizer_reports > 0) {
    keep <- file.path(Sys.getenv("ZENTROVAL_SWEEP_KEEP", tempdir()), "hostile-sweep-failures.rds")
    saveRDS(specs[failed], keep)
    cat(sprintf("\n%d failing calls (their arguments: readRDS(\"%s\")):\n", length(failed), keep))
    for (i in head(failed, 50)) {
        r <- records[[i]]
        cat(sprintf("  #%d %s [%s] %s%s\n", i, routine[i], r$kind, paste(r$problems, collapse = "; "),
                    if (is.na(r$message)) "" else paste0(" -- ", substr(r$message, 1, 120))))
    }
    quit(status = 1)
}
cat("hostile sweep passed\n")
