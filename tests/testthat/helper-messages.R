# The whole message of the error that expr raises must be exactly `message`.
expect_error_message <- function(expr, message) {
    condition <- tryCatch({
        expr
        NULL
    }, error = function(e) e)
    expect_false(is.null(condition), info = message)
    if (!is.null(condition)) expect_identical(conditionMessage(condition), message)
}
