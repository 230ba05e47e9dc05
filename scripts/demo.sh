#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo calibration unattended in
# a fresh folder; then prints the fitted values next to the generating ones.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
bin="${QUORVEL_BUILD_DIR:-$root/build}/bin"

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-demo.XXXXXX")"
cp "$root"/examples/demo/{model.bat,model.sh,post.bat,post.sh} "$work/"
sqlite3 -bail "$work/demo.sqlite" < "$root/examples/demo/demo.sql"
echo "Demo project: $work/demo.sqlite"

# The run's statement records land in the current directory: keep them with the project.
cd "$work"
status=0
"$bin/quorvel" "DB=$work/demo.sqlite" MT=sites MF=site_id PF=post.bat GO QUIT || status=$?
if [ "$status" -ne 0 ]; then
  echo "quorvel ended with status $status" >&2
  exit "$status"
fi

echo
echo "Fitted parameters (aVAL +- error) next to the values the data were made with:"
sqlite3 -header -column "$work/demo.sqlite" <<'SQL'
SELECT m.site_id AS site, s.state, m.PNAME AS parameter,
       CASE WHEN m.aVAL IS NULL THEN '-' ELSE printf('%.4f', m.aVAL) END AS fitted,
       CASE WHEN m.error IS NULL THEN '-' ELSE printf('%.4f', m.error) END AS std_error,
       CASE WHEN t.value IS NULL THEN '-' ELSE printf('%.4f', t.value) END AS generated
FROM master_int m
JOIN sites s ON s.site_id = m.site_id
LEFT JOIN truth t ON t.site_id = m.site_id AND t.PNAME = m.PNAME
ORDER BY m.site_id, m.rowid;
SQL
echo
echo "Site S03 is skipped (state -99) and keeps its earlier values; lag is held fixed (no error)."
