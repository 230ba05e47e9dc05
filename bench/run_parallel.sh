#!/usr/bin/env bash
# Wall time of 16 treatments whose fits take about 2 s each (the model sleeps):
# sequential quorvel, quorvel-parallel JOBS=2, and ENGINE=SLURM on a one-node
# cluster with 2 CPUs brought up for the purpose (as root). Then the merge of
# 10,000 steps. Usage: bench/run_parallel.sh [seconds of sleep per model run]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QUORVEL_BUILD_DIR:-$root/build}/bin"
sleep_per_run="${1:-0.1}"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench-parallel.XXXXXX")"
cluster="$work/cluster"
trap 'sh "$root/tests/parallel/slurm_cluster.sh" stop "$cluster" 2>/dev/null || true; rm -rf "$work"' EXIT

make_project() {
    mkdir -p "$1"
    cp "$root/tests/data/parallel/model.bat" "$root/tests/data/parallel/model.sh" "$1/"
    sqlite3 -bail "$1/project.sqlite" < "$root/tests/data/parallel/project.sql"
    # 16 treatments: the seven sites and nine more like them, none skipped.
    sqlite3 -bail "$1/project.sqlite" <<'SQL'
UPDATE sites SET state = 0;
WITH RECURSIVE n(i) AS (SELECT 8 UNION ALL SELECT i + 1 FROM n WHERE i < 16)
INSERT INTO sites SELECT printf('S%02d', i), 0, 1, 'wheat', 'results', 'site_id=''$P''', 'obs', 'var', 'sim', 'day', 'SSE' FROM n;
INSERT INTO master_int (site_id, FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, SELECTION, alias)
SELECT site_id, 'crop.par', p, lo, hi, iv, st, 1, p FROM sites,
  (SELECT 'rmax' AS p, 0.5 AS lo, 5.0 AS hi, 2.0 AS iv, 0.2 AS st UNION ALL SELECT 'k', 0.01, 1.0, 0.1, 0.01)
WHERE site_id > 'S07';
INSERT INTO results SELECT s.site_id, r.day, r.obs * (1 + 0.01 * CAST(substr(s.site_id, 2) AS INTEGER)), r.var, NULL
FROM sites s, results r WHERE s.site_id > 'S07' AND r.site_id = 'S01';
SQL
}

run_timed() {   # label, folder, program and arguments...
    local label="$1" folder="$2"
    shift 2
    local start end status=0
    start=$(date +%s.%N)
    (cd "$folder" && PARALLEL_TEST_SLEEP="$sleep_per_run" "$@" > "$folder/out.log" 2> "$folder/err.log") || status=$?
    end=$(date +%s.%N)
    echo "$label $(echo "$end - $start" | bc) $status"
}

make_project "$work/seq"
make_project "$work/jobs2"
make_project "$work/slurm"
keys=(MT=sites MF=site_id RF=model.bat)

seq_line=$(run_timed sequential "$work/seq" "$bin/quorvel" "DB=$work/seq/project.sqlite" "${keys[@]}" GO QUIT)
runs=$(grep -h "model runs" "$work/seq/optimizer.log" 2>/dev/null | tail -1 || true)
jobs_line=$(run_timed jobs2 "$work/jobs2" "$bin/quorvel-parallel" "DB=$work/jobs2/project.sqlite" "${keys[@]}" JOBS=2)
sh "$root/tests/parallel/slurm_cluster.sh" start "$cluster" 2
slurm_line=$(SLURM_CONF="$cluster/slurm.conf" run_timed slurm "$work/slurm" "$bin/quorvel-parallel" \
    "DB=$work/slurm/project.sqlite" "${keys[@]}" ENGINE=SLURM SLICES=2)

seq_time=$(echo "$seq_line" | cut -d' ' -f2)
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); sleep per model run ${sleep_per_run} s"
echo "fit time per treatment (sequential / 16): $(echo "scale=2; $seq_time / 16" | bc) s"
for line in "$seq_line" "$jobs_line" "$slurm_line"; do
    set -- $line
    echo "$1: $(printf '%.1f' "$2") s, ratio $(echo "scale=2; $2 / $seq_time" | bc), exit status $3"
done
for f in seq jobs2 slurm; do
    [ -s "$work/$f/err.log" ] && grep -v "^S[0-9]* \(saved\|failed\)" "$work/$f/err.log" | tail -3 | sed "s/^/  $f: /" || true
done
"$bin/bench_parallel_merge" 10000 50
