#!/usr/bin/env bash
# Installs what the programs need, builds the programs only (no tests,
# benchmarks or fault hooks) into build-demo/ (or $QUORVEL_DEMO_BUILD_DIR),
# and runs the demo calibration unattended in a fresh folder; then prints the
# fitted values next to the generating ones. The test command's build/ and its
# CMake cache are left alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUORVEL_DEMO_BUILD_DIR:-$root/build-demo}"
bash "$root/scripts/setup.sh" demo
# One translation unit per target: the Qt headers are read a few times instead
# of once per file, which takes about 40 % off a first build.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_FAULT_HOOKS=OFF -DQUORVEL_BUILD_IMPORTER=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
# quorvel brings its helpers: quorvel-batch, optimizer.exe, quorvel-report.
cmake --build "$build" --target quorvel --parallel "$(nproc)"
# The same runner the package installs, here with the programs just built.
QUORVEL_BIN="$build/bin" sh "$root/examples/demo/run-demo.sh" "$@"
