# Sourced by the benchmarks whose model is a batch file that optimizer.exe
# runs: builds optimizer.exe and quorvel-batch into $build (QUORVEL_BUILD_DIR,
# default build/) and makes the folder $work, removed at exit unless KEEP is set.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVEL_BUILD_DIR:-$root/build}"
cmake --build "$build" --target optimizer quorvel-batch -j2 >/dev/null
work="$(mktemp -d)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
