#!/usr/bin/env bash
# Builds the Debian package and checks it without installing it: unpacks it
# with dpkg -x into an empty folder, runs the demo calibration with the
# unpacked programs only, validates the desktop entry and the AppStream
# metainfo, and runs lintian. Called by scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUORVEL_PACKAGE_DIR:-$root/build-package}"
fail() { echo "test-package: $*" >&2; exit 1; }

bash "$root/scripts/package.sh" >/dev/null
debs=("$build"/quorvel_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package in $build, found: ${debs[*]}"
deb="${debs[0]}"
version="$(sed -n 's/^project(Quorvel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ "$(basename "$deb")" = "quorvel_${version}_amd64.deb" ] || fail "$deb is not named for version $version"
echo "== $deb"

# Dependencies: found by dpkg-shlibdeps, plus the SQLite driver plug-in.
depends="$(dpkg-deb -f "$deb" Depends)"
for d in libqt6sql6-sqlite libqt6widgets6 libqt6core6 libsqlite3-0 libc6; do
  grep -q "\b$d\b" <<<"$depends" || fail "Depends lacks $d: $depends"
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-package.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
unpacked="$tmp/root"
dpkg -x "$deb" "$unpacked"

# Every program that was built, with its manual page; the helpers beside them.
expect=(usr/bin/quorvel usr/lib/quorvel/quorvel-batch usr/lib/quorvel/optimizer.exe
        usr/share/applications/org.quorvel.quorvel.desktop
        usr/share/metainfo/org.quorvel.quorvel.metainfo.xml
        usr/share/icons/hicolor/scalable/apps/quorvel.svg
        usr/share/quorvel/examples/demo/run-demo.sh usr/share/quorvel/examples/demo/demo.sql
        usr/share/doc/quorvel/copyright usr/share/doc/quorvel/changelog.gz)
for size in 16 32 48 64 128; do expect+=("usr/share/icons/hicolor/${size}x${size}/apps/quorvel.png"); done
for page in "$root"/doc/man/*.1; do
  program="$(basename "$page" .1)"
  if [ -x "$build/bin/$program" ]; then
    expect+=("usr/bin/$program" "usr/share/man/man1/$program.1.gz")
  fi
done
for f in "${expect[@]}"; do [ -e "$unpacked/$f" ] || fail "the package lacks /$f"; done
[ -x "$unpacked/usr/bin/quorvel-import" ] || fail "the package lacks /usr/bin/quorvel-import"
for size in 16 32 48 64 128; do
  file "$unpacked/usr/share/icons/hicolor/${size}x${size}/apps/quorvel.png" | grep -q "$size x $size" \
    || fail "the ${size}x${size} icon has another size"
done

echo "== desktop entry and metainfo"
desktop-file-validate "$unpacked/usr/share/applications/org.quorvel.quorvel.desktop"
appstreamcli validate --no-net --pedantic "$unpacked/usr/share/metainfo/org.quorvel.quorvel.metainfo.xml"

echo "== the demo, with the unpacked programs only"
# Nothing of the build trees on the path, no interpreter named from outside:
# the programs must find their helpers inside the unpacked tree.
work="$tmp/demo"
status=0
env -u QUORVEL_BATCH -u QUORVEL_BIN -u QUORVEL_RUN_ID PATH=/usr/bin:/bin HOME="$tmp" \
  sh "$unpacked/usr/share/quorvel/examples/demo/run-demo.sh" "$work" > "$tmp/demo.out" 2>&1 || status=$?
cat "$tmp/demo.out"
[ "$status" -eq 0 ] || fail "the demo ended with status $status"
# The optimizer is called by its bare name, as in a Windows batch file.
grep -q "^optimizer.exe " "$work/tmp_opti.bat" || fail "tmp_opti.bat does not call optimizer.exe by its bare name"
[ -s "$work/optimizer.log" ] || fail "optimizer.exe wrote no report"
# Each calibrated site within 2 % of the values its data were made with; the
# skipped site keeps its earlier values.
bad="$(sqlite3 "$work/demo.sqlite" "
  SELECT m.site_id || '/' || m.PNAME || '=' || ifnull(m.aVAL, 'null')
  FROM master_int m JOIN truth t ON t.site_id = m.site_id AND t.PNAME = m.PNAME
  WHERE m.site_id <> 'S03' AND (m.aVAL IS NULL OR abs(m.aVAL - t.value) > 0.02 * t.value)
  UNION ALL
  SELECT 'S03/' || PNAME || '=' || ifnull(aVAL, 'null') FROM master_int
  WHERE site_id = 'S03' AND PNAME IN ('rmax', 'k') AND aVAL NOT IN (4.1, 0.11);")"
[ -z "$bad" ] || fail "the demo's fit is off: $bad"
fitted="$(sqlite3 "$work/demo.sqlite" "SELECT count(*) FROM master_int WHERE error IS NOT NULL AND site_id <> 'S03'")"
[ "$fitted" -eq 8 ] || fail "expected 8 fitted parameters with errors, found $fitted"

echo "== manual pages"
for page in "$unpacked"/usr/share/man/man1/*.1.gz; do
  warnings="$(zcat "$page" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l - 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
zcat "$unpacked/usr/share/man/man1/quorvel.1.gz" | grep -q "examples/demo/run" \
  || fail "quorvel(1) does not say how to run the demo"

echo "== lintian"
lintian --allow-root --fail-on error "$deb"
echo "test-package: the package passed"
