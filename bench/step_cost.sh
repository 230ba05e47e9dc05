#!/usr/bin/env bash
# Cost of a step of an unattended run (quorvel ... GO QUIT), whole program,
# with an optimizer that does nothing: the main this branch started from
# against this tree, their runs alternating on copies of the same project,
# at 200 and 2,000 master rows with the index the README recommends.
#
# Usage: bench/step_cost.sh [rounds]        (default 5 rounds per size)
#   QUORVEL_BUILD_DIR   this tree's build (default build/); its quorvel,
#                       quorvel-batch and optimizer are built if missing
#   BASE_REV            the revision to compare with (default 54577b2)
#   BASE_BIN            a bin/ folder of that revision already built: no build
#   SIZES               master rows per project (default "200 2000")
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-5}"
build="${QUORVEL_BUILD_DIR:-$root/build}"
base_rev="${BASE_REV:-54577b2}"
sizes="${SIZES:-200 2000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-step-cost.XXXXXX")"
cleanup() {
    if [ -d "$work/base-src" ]; then git -C "$root" worktree remove --force "$work/base-src" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

programs=(quorvel quorvel-batch optimizer)
build_tree() {   # source folder, build folder
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF > "$work/cmake.log" 2>&1
    nice cmake --build "$2" --target "${programs[@]}" -j2 > "$work/build.log" 2>&1 \
        || { tail -30 "$work/build.log" >&2; exit 1; }
}

ours="$build/bin"
if [ ! -x "$ours/quorvel" ] || [ ! -x "$ours/quorvel-batch" ]; then
    echo "building this tree into $build" >&2
    nice cmake --build "$build" --target "${programs[@]}" -j2 > "$work/build.log" 2>&1 \
        || { tail -30 "$work/build.log" >&2; exit 1; }
fi
if [ -n "${BASE_BIN:-}" ]; then
    base="$BASE_BIN"
else
    echo "building $base_rev in its own worktree under $work" >&2
    git -C "$root" worktree add --detach "$work/base-src" "$base_rev" > /dev/null 2>&1
    build_tree "$work/base-src" "$work/base-build"
    base="$work/base-build/bin"
fi

make_project() {   # folder, rows
    mkdir -p "$1"
    # The optimizer does nothing: the interpreter finds it in the working folder first.
    ln -s /bin/true "$1/optimizer.exe"
    printf 'model.exe -id $P\r\n' > "$1/model.bat"
    sqlite3 -bail "$1/project.sqlite" <<SQL
CREATE TABLE runs (site_id INTEGER, state INTEGER, trtmnt_id INTEGER, trtmnt TEXT, restab TEXT,
                   condition TEXT, obs_field TEXT, var_field TEXT, mod_field TEXT);
CREATE TABLE master_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL,
                         SELECTION INTEGER, alias TEXT, aVAL REAL, error REAL, site_id INTEGER);
CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL,
                       SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL);
CREATE INDEX master_int_site ON master_int (site_id);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $2)
INSERT INTO runs SELECT 1000 + i, 0, i, 'trt', 'res', 'id=\$P', 'obs', 'var', 'mod' FROM n;
INSERT INTO master_int SELECT 'f', p, 0, 10, 1, 0.1, 1, 'a', NULL, NULL, site_id
FROM runs, (SELECT 'p0' AS p UNION ALL SELECT 'p1' UNION ALL SELECT 'p2');
SQL
}

# Prints the ms per step of one unattended run on a fresh copy of the project.
run_once() {   # bin folder, project template, rows, label
    local copy="$work/run-$4"
    rm -rf "$copy"
    cp -a "$2" "$copy"
    local start end status=0
    start=$(date +%s%N)
    (cd "$copy" && env -u DISPLAY -u WAYLAND_DISPLAY "$1/quorvel" "DB=$copy/project.sqlite" MT=runs MF=site_id GO QUIT \
        > "$copy/out.log" 2> "$copy/err.log") || status=$?
    end=$(date +%s%N)
    local steps
    steps=$(grep -c "new parameter records inserted" "$copy/out.log" || true)
    if [ "$status" != 0 ] || [ "$steps" != "$3" ]; then
        echo "$4: exit status $status after $steps of $3 steps" >&2
        tail -3 "$copy/err.log" >&2
        exit 1
    fi
    echo "scale=2; ($end - $start) / 1000000 / $3" | bc
}

mean() { echo "scale=2; ($(IFS=+; echo "$*")) / $#" | bc; }
# The middle run (the mean of the middle two): one run slowed by a neighbour's
# build moves it less than the mean.
median() {
    local sorted
    sorted=($(printf '%s\n' "$@" | sort -n))
    local n=${#sorted[@]}
    if ((n % 2)); then echo "${sorted[n / 2]}"; else echo "scale=2; (${sorted[n / 2 - 1]} + ${sorted[n / 2]}) / 2" | bc; fi
}

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for rows in $sizes; do
    make_project "$work/project-$rows" "$rows"
    base_ms=() our_ms=()
    for ((r = 1; r <= rounds; ++r)); do
        base_ms+=("$(run_once "$base" "$work/project-$rows" "$rows" base)")
        our_ms+=("$(run_once "$ours" "$work/project-$rows" "$rows" ours)")
    done
    b=$(median "${base_ms[@]}")
    o=$(median "${our_ms[@]}")
    echo "$rows rows: $base_rev ${base_ms[*]} ms/step (median $b, mean $(mean "${base_ms[@]}")), this tree ${our_ms[*]} ms/step (median $o, mean $(mean "${our_ms[@]}")), ratio of the medians $(echo "scale=2; $o / $b" | bc)"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
