#!/usr/bin/env bash
# One row of the STARTS= benchmark through a real batch-file model: BoxBOD
# (y = b1 (1 - exp(-b2 x))) in a SQLite project, each parameter boxed to
# [c/10, 10c] around its certified value, started at b1 = 30, b2 = 4 (inside the
# box), NX=500 KR=1e-10; the model a .bat file run by quorvel-batch. Prints the
# objective and the model runs of one descent and of STARTS=8.
#   bench/run_starts_batch.sh            (build dir: $QUORVEL_BUILD_DIR, default build/)
set -euo pipefail
. "$(dirname "$0")/batchmodel.sh"
certified=1168.0088766

fit() {   # extra key; prints "objective runs"
    rm -f "$work/p.sqlite" "$work/optimizer.log"
    sqlite3 "$work/p.sqlite" "
      CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL,
                             SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL);
      INSERT INTO parm_int VALUES ('m', 'b1', 21.380940889, 2138.0940889, 30, 3, 1, 'B1', NULL, NULL),
                                  ('m', 'b2', 0.054723748542, 5.4723748542, 4, 0.4, 1, 'B2', NULL, NULL);
      CREATE TABLE obs (x REAL, y REAL, sim REAL);
      INSERT INTO obs VALUES (1,109,NULL),(2,149,NULL),(3,149,NULL),(5,191,NULL),(7,213,NULL),(10,224,NULL);"
    printf '@echo off\r\nsqlite3 p.sqlite "UPDATE obs SET sim = (SELECT AVAL FROM parm_int WHERE PNAME=%s) * (1 - exp(-(SELECT AVAL FROM parm_int WHERE PNAME=%s) * x))"\r\n' "'b1'" "'b2'" > "$work/model.bat"
    (cd "$work" && PATH="$build/bin:$PATH" "$build/bin/optimizer.exe" DB=p.sqlite RT=obs CD= OB=y OV=? MO=sim IX=x \
        NX=500 KR=1e-10 RS_boxbod RF=model.bat $1 GO >out.txt 2>&1) || true
    local runs objective
    runs=$(sed -n 's/^status: .* \([0-9]*\) model runs .*/\1/p' "$work/out.txt")
    objective=$(sed -n 's/^objective: SSE = \([^ ]*\) .*/\1/p' "$work/out.txt")
    echo "$objective $runs"
}

read -r one_obj one_runs < <(fit "")
read -r many_obj many_runs < <(fit "STARTS=8")
solved() { awk -v o="$1" -v c="$certified" 'BEGIN { d = o - c; if (d < 0) d = -d; print (d <= 1e-4 * c) ? "yes" : "no" }'; }
echo "| Problem | Start | One descent: objective | solved | model runs | STARTS=8: objective | solved | model runs |"
echo "|---|---|---:|---|---:|---:|---|---:|"
echo "| BoxBOD (batch file) | b1 = 30, b2 = 4 | $one_obj | $(solved "$one_obj") | $one_runs | $many_obj | $(solved "$many_obj") | $many_runs |"
