#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted as .clang-format
# says; prints the differences and exits non-zero when one is not.
#
#   bash scripts/check-format.sh
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cc' '*.hh' '*.h' '*.cpp' '*.hpp')
clang-format --dry-run --Werror "${files[@]}"
echo "${#files[@]} files formatted"
