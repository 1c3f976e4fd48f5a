#!/usr/bin/env bash
# Puts every C++ source of the tree in the style of .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.hpp' | xargs -0 "${CLANG_FORMAT:-clang-format-19}" -i
