#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo calibration unattended in
# a fresh folder; then prints the fitted values next to the generating ones.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
# The same runner the package installs, here with the programs just built.
QUORVEL_BIN="${QUORVEL_BUILD_DIR:-$root/build}/bin" sh "$root/examples/demo/run-demo.sh" "$@"
