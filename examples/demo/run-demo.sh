#!/bin/sh
# Runs the demo calibration unattended in a fresh copy of this folder, then
# prints the fitted values next to the ones the demo data were made with.
#
#   run-demo.sh [FOLDER]    FOLDER: where the copy goes (new or empty);
#                           by default a new folder under $TMPDIR or /tmp
#
# quorvel is taken from $QUORVEL_BIN when set; else from the installation this
# folder belongs to (<prefix>/share/quorvel/examples/demo -> <prefix>/bin), so
# an unpacked package runs its own programs; else from PATH.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if [ -n "${QUORVEL_BIN:-}" ]; then
  quorvel="$QUORVEL_BIN/quorvel"
else
  case "$here" in
    */share/quorvel/examples/demo) quorvel="${here%/share/quorvel/examples/demo}/bin/quorvel" ;;
    *) quorvel="" ;;
  esac
  if [ -z "$quorvel" ] || [ ! -x "$quorvel" ]; then
    quorvel=$(command -v quorvel) || { echo "run-demo.sh: cannot find the program quorvel" >&2; exit 1; }
  fi
fi
if ! command -v sqlite3 >/dev/null 2>&1; then
  echo "run-demo.sh: the demo's model needs the program sqlite3 (apt install sqlite3)" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  work=$1
  mkdir -p "$work"
  # Never run over someone's files: the demo writes its own project and batch files.
  if [ -n "$(ls -A "$work")" ]; then
    echo "run-demo.sh: $work is not empty; name a new or empty folder" >&2
    exit 1
  fi
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-demo.XXXXXX")
fi
work=$(cd "$work" && pwd)
for f in model.bat model.sh post.bat post.sh; do cp "$here/$f" "$work/"; done
sqlite3 -bail "$work/demo.sqlite" < "$here/demo.sql"
echo "Demo project: $work/demo.sqlite"

# The run's statement records land in the current directory: keep them with the project.
cd "$work"
status=0
"$quorvel" "DB=$work/demo.sqlite" MT=sites MF=site_id PF=post.bat GO QUIT || status=$?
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
