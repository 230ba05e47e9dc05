#!/usr/bin/env bash
# Builds the Debian package build-package/quorvel_<version>_amd64.deb: a
# Release build with Debian's hardening flags, without tests, packed by CPack
# (dependencies by dpkg-shlibdeps). QUORVEL_PACKAGE_DIR names another folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUORVEL_PACKAGE_DIR:-$root/build-package}"
bash "$root/scripts/setup.sh"

# The changelog and the AppStream release carry the date of the last commit,
# so the same sources give the same package.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)"
fi
export SOURCE_DATE_EPOCH
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# Stripped anyway: no debug information to build.
export CXXFLAGS="$CPPFLAGS ${CXXFLAGS//-g /}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --parallel "$(nproc)"
rm -f "$build"/quorvel_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/quorvel_*.deb
