# Runs the testthat suite against the installed package and prints a summary line.
library(testthat)
library(zentroval)
results <- as.data.frame(test_dir("tests/testthat", package = "zentroval", load_package = "installed",
                                  reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("testthat: %d passed, %d failed\n", sum(results$nb) - failed, failed))
if (failed > 0) quit(status = 1)
