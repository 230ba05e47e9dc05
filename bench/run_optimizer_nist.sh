#!/usr/bin/env bash
# Builds bench_optimizer_nist and writes its table into bench/README.md,
# between the optimizer_nist markers: model runs per start against MINPACK lm's
# (bench/data/minpack_lm_runs.csv), with the median and the worst ratio.
# Extra arguments go to the benchmark.
#   bench/run_optimizer_nist.sh            (build dir: $BUILD_DIR, default build-bench)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${BUILD_DIR:-$root/build-bench}"

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target bench_optimizer_nist -j2 >/dev/null

table="$(mktemp)"
trap 'rm -f "$table"' EXIT
"$build/bin/bench_optimizer_nist" "$@" >"$table"

readme="$here/README.md"
begin='<!-- optimizer_nist:begin -->'
end='<!-- optimizer_nist:end -->'
grep -qF "$begin" "$readme" && grep -qF "$end" "$readme" || { echo "markers missing in $readme" >&2; exit 1; }
awk -v begin="$begin" -v end="$end" -v table="$table" '
  $0 == begin { print; while ((getline line < table) > 0) print line; skip = 1; next }
  $0 == end { skip = 0 }
  !skip { print }
' "$readme" >"$readme.new"
mv "$readme.new" "$readme"
cat "$table"
