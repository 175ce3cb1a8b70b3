test_that("routines are registered with their argument counts and nothing else is callable", {
    routines <- getDLLRegisteredRoutines("zentroval")$.Call
    expect_equal(routines[["_zentroval_rcpp_kappa_raw"]]$numParameters, 6L)
    expect_true(all(startsWith(names(routines), "_zentroval_rcpp_kappa_")))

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
})
