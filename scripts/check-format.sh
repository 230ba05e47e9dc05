#!/usr/bin/env bash
# Fails when a C++ source or header of the repository differs from what
# clang-format makes of it with the repository's .clang-format. Fix with
#   clang-format -i FILE...
# Build folders (build*/) are not sources and are left out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mapfile -d '' files < <(find . -name 'build*' -prune -o -name '.git' -prune -o -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0 | sort -z)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no sources found under $root" >&2
  exit 1
fi
clang-format --style=file --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as .clang-format wants them"
