#!/usr/bin/env bash
# Installs the Debian packages Quorvel needs to build, test and run.
# Safe to run again: only missing packages are installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libgl-dev
  libsqlite3-dev sqlite3 libeigen3-dev
  mdbtools-dev
  librsvg2-bin
  clang libclang-rt-14-dev
  xvfb xauth imagemagick fonts-dejavu-core
  dpkg-dev file lintian desktop-file-utils appstream man-db
  qt6-charts-dev qt6-svg-dev libqt6opengl6-dev chromium
  slurmctld slurmd slurm-client munge
  libboost-dev python3-numpy python3-scipy
)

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
