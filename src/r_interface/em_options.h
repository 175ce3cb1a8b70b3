#pragma once

#include <Rcpp.h>

#include "core/options.h"

namespace zentroval::r_interface {

// Reads the named control list of the likelihood methods. No range checks:
// the estimators judge the values.
EmOptions parse_em_options(const Rcpp::List& control);

}  // namespace zentroval::r_interface
