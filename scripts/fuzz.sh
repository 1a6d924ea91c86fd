#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang and runs each for a bounded
# time: scripts/fuzz.sh [seconds per target, default 60].
#   FUZZ_BUILD  build folder (default build-fuzz)
#   FUZZ_JOBS   targets run at once (default: all three with 4 cores or more)
#   FUZZ_COVERAGE=1  afterwards, the line coverage that the collected inputs
#               reach in src/, platform/ and the tool's mask reader (llvm-cov)
# New inputs collect in $FUZZ_BUILD/corpus/<target>, so later runs go on from
# there; the seeds in fuzz/corpus/<target> are only read. A crash leaves its
# input in $FUZZ_BUILD/artifacts/<target>/ and makes the script fail; replay it
# with $FUZZ_BUILD/<target> <file>. Prints executions, coverage and speed.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD:-build-fuzz}
targets="fuzz_tracker fuzz_platform fuzz_mask_io"
cores=$(nproc 2>/dev/null || echo 2)
jobs=${FUZZ_JOBS:-$([ "$cores" -ge 4 ] && echo 3 || echo 1)}

cxx=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++ || true)}
[ -n "$cxx" ] || { echo "fuzz: clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }
# Builds quietly; the log is shown when the build fails.
build_in() {
    mkdir -p "$1"
    cmake -S fuzz -B "$1" -DCMAKE_CXX_COMPILER="$cxx" "$2" >"$1/build.log" 2>&1 &&
        cmake --build "$1" -j "$cores" >>"$1/build.log" 2>&1 || { cat "$1/build.log" >&2; exit 1; }
}
build_in "$build" -DPELMORA_FUZZ_COVERAGE=OFF

run_target() {
    t=$1
    mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
    rm -f "$build/artifacts/$t"/*
    # The tracker's inputs hold whole frame sequences. OpenCV's decoders may
    # reserve memory sized from an untrusted header before they reject it (a
    # 51-byte BMP asks for more than 2 GiB, never touched): a single large
    # malloc is allowed there, the resident set stays capped.
    max_len=4096
    malloc_limit=2048
    [ "$t" = fuzz_tracker ] && max_len=8192
    [ "$t" = fuzz_mask_io ] && malloc_limit=16384
    status=0
    "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=$malloc_limit -max_len=$max_len \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
        "$build/corpus/$t" "fuzz/corpus/$t" >"$build/$t.log" 2>&1 || status=$?
    echo "$status" >"$build/$t.status"
}

running=0
for t in $targets; do
    if [ ! -x "$build/$t" ]; then
        echo "fuzz: $t was not built (OpenCV missing?)" >&2
        exit 1
    fi
    echo "fuzz: $t for ${seconds}s"
    run_target "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait
        running=0
    fi
done
wait

failed=0
printf '%-14s %12s %8s %8s %8s  %s\n' target executions cov ft exec/s result
for t in $targets; do
    log="$build/$t.log"
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    cov=$(echo "$done_line" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$done_line" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
    result=ok
    if [ "$(cat "$build/$t.status")" != 0 ] || [ -n "$(ls -A "$build/artifacts/$t")" ]; then
        result="FAILED: $(ls "$build/artifacts/$t" | head -n 1) (log $log)"
        failed=1
    fi
    printf '%-14s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${speed:-?}" "$result"
done
if [ "${FUZZ_COVERAGE:-0}" = 1 ]; then
    # Replays every collected input in a coverage build of the same targets.
    cov="$build/coverage"
    build_in "$cov" -DPELMORA_FUZZ_COVERAGE=ON
    suffix=${cxx##*clang++}
    objects=""
    for t in $targets; do
        rm -f "$cov/$t".profraw
        LLVM_PROFILE_FILE="$cov/$t.profraw" "$cov/$t" -runs=0 "$build/corpus/$t" "fuzz/corpus/$t" >/dev/null 2>&1 || true
        objects="$objects${objects:+ -object }$cov/$t"
    done
    "llvm-profdata$suffix" merge -o "$cov/all.profdata" "$cov"/*.profraw
    # shellcheck disable=SC2086
    "llvm-cov$suffix" report -instr-profile "$cov/all.profdata" $objects \
        "$(pwd)/src" "$(pwd)/platform" "$(pwd)/tools/inputs/mask_io.cpp" >"$cov/report.txt" 2>/dev/null
    tail -n 1 "$cov/report.txt" |
        awk '{ printf "line coverage of src/, platform/, tools/inputs/mask_io.cpp: %d of %d lines (%s)\n", $8 - $9, $8, $10 }'
    echo "per file: $cov/report.txt"
fi

if [ "$failed" -ne 0 ]; then
    for t in $targets; do
        [ "$(cat "$build/$t.status")" = 0 ] && continue
        echo "---- $t"
        grep -E 'property failed|ERROR|runtime error|SUMMARY' "$build/$t.log" | head -n 10
    done
    exit 1
fi
