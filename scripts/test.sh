#!/usr/bin/env bash
# Installs what is missing, checks the sources' format (scripts/check-format.sh),
# builds, and runs every test headless; then the
# demo command as the README gives it; then the
# same suite again built with AddressSanitizer and UndefinedBehaviorSanitizer
# (QUORVEL_NO_SANITIZE=1 skips that second pass). Between the two, the Debian
# package is built and checked (scripts/test-package.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/check-format.sh"
export QT_QPA_PLATFORM=offscreen

bash "$root/scripts/build.sh"
(cd "${QUORVEL_BUILD_DIR:-$root/build}" && ctest --output-on-failure --timeout 900 -j2)

echo "== the README's demo command (its own unity build in build-demo/)"
bash "$root/scripts/demo.sh"

echo "== the Debian package: built, unpacked and run without installing it"
bash "$root/scripts/test-package.sh"

if [ "${QUORVEL_NO_SANITIZE:-0}" != "1" ]; then
  echo "== the tests again, under AddressSanitizer and UndefinedBehaviorSanitizer"
  QUORVEL_BUILD_DIR="$root/build-asan" bash "$root/scripts/build.sh" -DQUORVEL_SANITIZE=ON
  (cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure --timeout 1800 -j2)
fi
