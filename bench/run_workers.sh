#!/usr/bin/env bash
# One fit of a six-parameter model whose run sleeps 0.25 s, with WORKERS=1, 2,
# 4 and 8: wall time per fit and per iteration. Then the same fit on the
# project grown to 100 MB: what making the worker copies costs (optimizer.log
# states it: all the copying, and the part the fit waited for, the rest running
# beside the start point) against the fit's wall time.
# Usage: bench/run_workers.sh [seconds of sleep per model run]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QUORVEL_BUILD_DIR:-$root/build}/bin"
sleep_per_run="${1:-0.25}"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench-workers.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# y = a exp(-b x) + c sin(d x) + e + f x, fitted from the start below; the
# observations come from a=5, b=0.3, c=1, d=0.5, e=0.2, f=0.01 plus a fixed wobble.
make_project() {
    mkdir -p "$1"
    sqlite3 -bail "$1/proj.sqlite" <<'SQL'
CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL,
                       SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL);
INSERT INTO parm_int VALUES ('m', 'a', 0, 20, 4.0, 0.4, 1, 'A', NULL, NULL),
  ('m', 'b', 0.01, 2, 0.25, 0.025, 1, 'B', NULL, NULL), ('m', 'c', 0, 5, 0.8, 0.08, 1, 'C', NULL, NULL),
  ('m', 'd', 0.1, 2, 0.45, 0.045, 1, 'D', NULL, NULL), ('m', 'e', -2, 2, 0.1, 0.05, 1, 'E', NULL, NULL),
  ('m', 'f', -1, 1, 0.02, 0.005, 1, 'F', NULL, NULL);
CREATE TABLE results (x REAL, obs REAL, sim REAL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
INSERT INTO results SELECT i * 0.5, 5 * exp(-0.3 * i * 0.5) + sin(0.5 * i * 0.5) + 0.2 + 0.01 * i * 0.5
                                     + 0.02 * ((i * 7) % 5 - 2), NULL FROM n;
SQL
    cat > "$1/model.sh" <<MODEL
#!/bin/sh
sleep $sleep_per_run
exec sqlite3 proj.sqlite "UPDATE results SET sim = (SELECT AVAL FROM parm_int WHERE PNAME='a') * exp(-(SELECT AVAL FROM parm_int WHERE PNAME='b') * x) + (SELECT AVAL FROM parm_int WHERE PNAME='c') * sin((SELECT AVAL FROM parm_int WHERE PNAME='d') * x) + (SELECT AVAL FROM parm_int WHERE PNAME='e') + (SELECT AVAL FROM parm_int WHERE PNAME='f') * x"
MODEL
    chmod +x "$1/model.sh"
}

fit() {   # folder, workers: prints wall seconds, iterations, model runs, copying seconds, seconds waited for it, values
    local folder="$1" k="$2" start end
    start=$(date +%s.%N)
    (cd "$folder" && "$bin/optimizer.exe" DB=proj.sqlite RT=results CD= OB=obs OV=? MO=sim NX=100 KR=1e-8 \
        RS_bench RF=model.sh WORKERS="$k" GO > out.log 2> err.log)
    end=$(date +%s.%N)
    local status iterations runs copy="0 0"
    status=$(grep '^status:' "$folder/out.log")
    iterations=$(echo "$status" | sed -E 's/.* after ([0-9]+) iterations.*/\1/')
    runs=$(echo "$status" | sed -E 's/.*, ([0-9]+) model runs.*/\1/')
    if grep -q '^workers: ' "$folder/optimizer.log"; then
        copy=$(grep -E '^workers: ' "$folder/optimizer.log" | tail -1 | sed -E 's/.* made in ([0-9.]+) s; the fit waited ([0-9.]+) s.*/\1 \2/')
    fi
    echo "$(echo "$end - $start" | bc) $iterations $runs $copy $(sqlite3 "$folder/proj.sqlite" "SELECT group_concat(AVAL, ' ') FROM parm_int")"
}

echo "| K | fit (s) | iterations | model runs | per iteration (s) | of K=1 | copying (s) | fit waited for it (s) |"
echo "|---|---|---|---|---|---|---|---|"
base=""
for k in 1 2 4 8; do
    make_project "$work/k$k"
    read -r wall iterations runs copy waited values <<< "$(fit "$work/k$k" "$k")"
    [ -z "$base" ] && base="$wall" && base_values="$values"
    [ "$values" = "$base_values" ] || echo "K=$k gave other values: $values" >&2
    printf '| %d | %.2f | %d | %d | %.3f | %.2f | %.3f | %.3f |\n' "$k" "$wall" "$iterations" "$runs" \
        "$(echo "$wall / $iterations" | bc -l)" "$(echo "$wall / $base" | bc -l)" "$copy" "$waited"
done

echo
echo "| K, 100 MB project | fit (s) | copying (s) | fit waited for it (s) | waited / fit | copying / fit |"
echo "|---|---|---|---|---|---|"
for k in 4 8; do
    make_project "$work/big$k"
    sqlite3 -bail "$work/big$k/proj.sqlite" \
        "CREATE TABLE ballast (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
         INSERT INTO ballast SELECT randomblob(1000000) FROM n;"
    read -r wall iterations runs copy waited values <<< "$(fit "$work/big$k" "$k")"
    printf '| %d (%s MB) | %.2f | %.3f | %.3f | %.1f %% | %.1f %% |\n' "$k" \
        "$(( $(stat -c %s "$work/big$k/proj.sqlite") / 1000000 ))" "$wall" "$copy" "$waited" \
        "$(echo "100 * $waited / $wall" | bc -l)" "$(echo "100 * $copy / $wall" | bc -l)"
done
