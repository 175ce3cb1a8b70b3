test_that("routines are registered with their argument counts and nothing else is callable", {
    routines <- getDLLRegisteredRoutines("zentroval")$.Call
    expected <- c(raw = 6L, delete_one = 4L, fiml_multi = 5L, fiml_counts = 5L, quadratic = 2L,
                  quadratic_fiml = 3L, counts = 3L, counts_delete_one = 3L, continuous = 3L,
                  continuous_delete_one = 2L, vector = 5L, vector_quadratic_fiml = 5L,
                  gwise_categorical = 6L, gwise_continuous = 5L)
    expect_identical(names(routines), paste0("_zentroval_rcpp_kappa_", names(expected)))
    expect_identical(vapply(routines, function(r) r$numParameters, integer(1), USE.NAMES = FALSE),
                     unname(expected))

    dll <- getLoadedDLLs()[["zentroval"]]
    expect_false(unclass(dll)[["dynamicLookup"]])
    expect_error(.Call("R_init_zentroval", NULL, PACKAGE = "zentroval"))
})

test_that("R refuses a call with the wrong number of arguments", {
    expect_error(.Call(`_zentroval_rcpp_kappa_raw`, two_rater_example(), "available"),
                 "Incorrect number of arguments")
})

test_that("arguments that cannot be converted stop before the routine runs", {
    expect_error(raw(two_rater_example(), method = c("available", "ipw")))
    expect_error(raw(two_rater_example(), method = character(0)))
    expect_error(raw(1:4), "matrix")
    expect_error(raw(two_rater_example(), categories = c("0", "1")))
    expect_error(rcpp_kappa_vector(matrix(1, 2, 4), integer(0), "pairwise", "absolute", c(1, 1)))
})

test_that("a call sets up R's random-number state and saves it on the way out", {
    saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit(if (is.null(saved)) {
        rm(".Random.seed", envir = globalenv())
    } else {
        assign(".Random.seed", saved, envir = globalenv())
    })
    calls <- list(function() raw(two_rater_example()),
                  function() raw(matrix(NA_integer_, 2, 2)))
    for (call in calls) {
        if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
            rm(".Random.seed", envir = globalenv())
        }
        try(call(), silent = TRUE)
        expect_true(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    }
})
