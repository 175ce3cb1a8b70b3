library(testthat)
library(zentroval)

test_check("zentroval")
