#!/bin/sh
# Growth curve from parm_int into results.sim, written into the database the
# run works on, opened by its file name in the current folder.
# PARALLEL_TEST_FAIL=<site> makes that site's model fail, PARALLEL_TEST_SLEEP
# adds seconds per model run, PARALLEL_TEST_KILL=<file>:<site> kills the run
# (the quorvel process above this model) at that site while the file exists,
# PARALLEL_TEST_SQL=<site>:<statement> runs the statement on the database at
# that site, as a model that writes where it should not. PARALLEL_TEST_DB
# names the database the model opens (through a link of the folder).
set -e
site="$1"
if [ -n "${PARALLEL_TEST_SLEEP:-}" ]; then sleep "$PARALLEL_TEST_SLEEP"; fi
if [ "$site" = "${PARALLEL_TEST_FAIL:-}" ]; then echo "model failed for $site" >&2; exit 1; fi
if [ -n "${PARALLEL_TEST_KILL:-}" ] && [ "$site" = "${PARALLEL_TEST_KILL#*:}" ] && [ -e "${PARALLEL_TEST_KILL%%:*}" ]; then
    rm -f "${PARALLEL_TEST_KILL%%:*}"
    p=$$
    while [ "$p" -gt 1 ] && [ "$(cat /proc/$p/comm)" != quorvel ]; do
        p=$(cut -d' ' -f4 /proc/$p/stat)
    done
    [ "$p" -gt 1 ] && kill -9 "$p"
    exit 1
fi
if [ -n "${PARALLEL_TEST_SQL:-}" ] && [ "$site" = "${PARALLEL_TEST_SQL%%:*}" ]; then
    sqlite3 -bail project.sqlite ".timeout 10000" "${PARALLEL_TEST_SQL#*:}"
fi
sqlite3 -bail "${PARALLEL_TEST_DB:-project.sqlite}" <<SQL
.timeout 10000
UPDATE results SET sim =
    (SELECT AVAL FROM parm_int WHERE PNAME = 'rmax')
  * (1 - exp(-(SELECT AVAL FROM parm_int WHERE PNAME = 'k') * day))
WHERE site_id = '$site';
SQL
