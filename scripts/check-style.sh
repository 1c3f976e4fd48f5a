#!/usr/bin/env bash
# Fails when a C++ source is not in the style of .clang-format (scripts/format.sh
# puts it right), or includes a header of the project by its bare file name:
# an include names the header's layer or folder ("storage/shared_chain.hpp",
# "zlt_core/chain.hpp", "support/node_process.hpp"), so a reader sees where it
# lives. Headers private to zlt-core's sources sit beside them and are the
# one exception.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
if ! git ls-files -z '*.cpp' '*.hpp' | xargs -0 "${CLANG_FORMAT:-clang-format-19}" --dry-run --Werror; then
  echo "style: not in the style of .clang-format; scripts/format.sh puts it right" >&2
  status=1
fi
if bare=$(git grep -n -E '#include "[^/"]+"' -- '*.cpp' '*.hpp' ':!zlt-core/src/'); then
  echo "$bare" >&2
  echo "style: an include of a project header names its folder" >&2
  status=1
fi
((status == 0)) && echo "style: every source in the one style, every include named by its folder"
exit "$status"
