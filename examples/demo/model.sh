#!/bin/sh
# Demo crop model: biomass(day) = rmax * (1 - exp(-k * (day - lag))), from the
# trial values the optimizer left in parm_int, written into results.sim.
set -e
site="$1"
case "$site" in
  ''|*[!A-Za-z0-9_-]*) echo "model.sh: bad site id '$site'" >&2; exit 2 ;;
esac
sqlite3 -bail demo.sqlite <<SQL
.timeout 10000
UPDATE results SET sim =
    (SELECT AVAL FROM parm_int WHERE PNAME = 'rmax')
  * (1 - exp(-(SELECT AVAL FROM parm_int WHERE PNAME = 'k')
             * max(0, day - (SELECT AVAL FROM parm_int WHERE PNAME = 'lag'))))
WHERE site_id = '$site';
SQL
