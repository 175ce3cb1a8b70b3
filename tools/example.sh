#!/usr/bin/env bash
# Installs what is missing, builds the package into a local library and runs
# the example analysis on the bundled ratings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
lib=$(pwd)/build/Rlib
mkdir -p "$lib"
MAKEFLAGS="-j$(nproc)" R CMD INSTALL --library="$lib" . >build/example-install.log 2>&1 \
  || { cat build/example-install.log; exit 1; }
R_LIBS="$lib" Rscript inst/examples/agreement_example.R
