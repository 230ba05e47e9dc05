#!/usr/bin/env bash
# Installs the Debian packages Quorvel needs. Safe to run again: only missing
# packages are installed.
#
#   setup.sh demo   what the programs need to build and run (the demo command)
#   setup.sh        that, and what the tests, the sanitizer pass and the
#                   package check need besides (the test and package commands)
set -euo pipefail

# To build and run the programs: the window, the batch interpreter, the
# optimizer (Eigen, Boost.Math), the report program and the project library
# (SQLiteCpp, linked statically); sqlite3 runs the demo's model.
PROGRAMS=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libgl-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3 libeigen3-dev
  qt6-charts-dev qt6-svg-dev libqt6opengl6-dev libjs-dygraphs
  librsvg2-bin libboost-dev
)
# Everything else: the Access importer, the tests (a browser, a cluster, an X
# server), the sanitizers' compiler, the format check, the package and its
# linters.
REST=(
  mdbtools-dev
  clang libclang-rt-14-dev clang-format
  xvfb xauth imagemagick fonts-dejavu-core
  dpkg-dev file lintian desktop-file-utils appstream man-db
  chromium
  slurmctld slurmd slurm-client munge
  python3-numpy python3-scipy
)

case "${1:-all}" in
  demo) PACKAGES=("${PROGRAMS[@]}") ;;
  all) PACKAGES=("${PROGRAMS[@]}" "${REST[@]}") ;;
  *) echo "usage: setup.sh [demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
