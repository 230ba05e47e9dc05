#!/usr/bin/env bash
# RETRY=2 against a model that fails one run in ten on its first try: a batch
# file model in a SQLite project whose every tenth run (counted in the project)
# leaves the model column empty, the next run succeeding. Each NIST problem is
# fitted by optimizer.exe once without faults (RETRY=0) and once with them
# (RETRY=2) from its first certified start, STEP a tenth of the start, no
# bounds, NX=500 KR=1e-10; the fitted values and standard errors (parm_int's
# AVAL and error, to 17 digits) and the objective are compared as text. A
# third fit with the same faults and RETRY=0 is the control.
#   bench/run_retry.sh            (build dir: $QUORVEL_BUILD_DIR, default build/)
set -euo pipefail
. "$(dirname "$0")/batchmodel.sh"

# name, the model as SQL over x and the parameters' AVAL
problems=(
    "Misra1a|b1 * (1 - exp(-b2 * x))"
    "BoxBOD|b1 * (1 - exp(-b2 * x))"
    "DanWood|b1 * pow(x, b2)"
    "Rat42|b1 / (1 + exp(b2 - b3 * x))"
)

setup() {   # problem faults-every
    python3 - "$root/tests/data/nist/cases.json" "$1" "$2" > "$work/setup.sql" <<'PY'
import json, sys
case = next(c for c in json.load(open(sys.argv[1]))["cases"] if c["name"] == sys.argv[2])
print("CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL,"
      " SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL);")
for name, start in zip(case["param_names"], case["start1"]):
    print(f"INSERT INTO parm_int VALUES ('m', '{name}', NULL, NULL, {start!r}, {abs(start) / 10!r}, 1,"
          f" '{name.upper()}', NULL, NULL);")
print("CREATE TABLE obs (x REAL, y REAL, sim REAL);")
for x, y in zip(case["x"], case["y"]):
    print(f"INSERT INTO obs VALUES ({x!r}, {y!r}, NULL);")
print(f"CREATE TABLE fault (n INTEGER, every INTEGER); INSERT INTO fault VALUES (0, {sys.argv[3]});")
PY
}

fit() {   # problem expr faults-every retry; prints "objective retried" and leaves values.txt
    rm -rf "$work/p.sqlite" "$work/optimizer.log" "$work/boxbod" "$work"/rs_*
    setup "$1" "$3"
    sqlite3 "$work/p.sqlite" < "$work/setup.sql"
    local expr="$2" names
    names=$(sqlite3 "$work/p.sqlite" "SELECT PNAME FROM parm_int")
    for n in $names; do
        expr=$(sed "s/\b$n\b/(SELECT AVAL FROM parm_int WHERE PNAME='$n')/g" <<<"$expr")
    done
    printf '@echo off\r\nsqlite3 p.sqlite "UPDATE fault SET n = n + 1; UPDATE obs SET sim = CASE WHEN (SELECT every > 0 AND n %% every = 0 FROM fault) THEN NULL ELSE %s END"\r\n' "$expr" > "$work/model.bat"
    (cd "$work" && PATH="$build/bin:$PATH" "$build/bin/optimizer.exe" DB=p.sqlite RT=obs CD= OB=y OV=? MO=sim IX=x \
        NX=500 KR=1e-10 RS_rs RF=model.bat RETRY=$4 GO >out.txt 2>&1) || true
    sqlite3 "$work/p.sqlite" "SELECT PNAME, printf('%.17g', AVAL), printf('%.17g', error) FROM parm_int ORDER BY PNAME" \
        > "$work/values.txt"
    local objective retried runs
    objective=$(sed -n 's/^objective: SSE = \([^ ]*\) .*/\1/p' "$work/out.txt")
    runs=$(sed -n 's/^status: .* \([0-9]*\) model runs .*/\1/p' "$work/out.txt")
    retried=$(grep -c 'result table cannot be used' "$work/optimizer.log" || true)
    echo "${objective:-none} ${runs:-?} $retried"
}

echo "| Problem | Objective, no faults | Model runs, no faults | Objective, faults + RETRY=2 | Model runs | Runs failed and retried | Values and errors | Objective, faults + RETRY=0 | Values and errors |"
echo "|---|---:|---:|---:|---:|---:|---|---:|---|"
for entry in "${problems[@]}"; do
    name="${entry%%|*}" expr="${entry#*|}"
    read -r clean_obj clean_runs _ < <(fit "$name" "$expr" 0 0)
    cp "$work/values.txt" "$work/clean.txt"
    read -r faulty_obj faulty_runs retried < <(fit "$name" "$expr" 10 2)
    if [ -s "$work/clean.txt" ] && cmp -s "$work/clean.txt" "$work/values.txt" && [ "$clean_obj" = "$faulty_obj" ]; then
        same="equal"
    else
        same="**not equal**"
    fi
    # The control: the same faults without RETRY= (each failure a failed run).
    read -r bare_obj _ _ < <(fit "$name" "$expr" 10 0)
    if cmp -s "$work/clean.txt" "$work/values.txt" && [ "$clean_obj" = "$bare_obj" ]; then
        bare="equal"
    else
        bare="not equal"
    fi
    echo "| $name | $clean_obj | $clean_runs | $faulty_obj | $faulty_runs | $retried | $same | $bare_obj | $bare |"
done
