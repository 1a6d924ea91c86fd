#!/bin/sh
# Instructions per frame of pelmora_analyze and of each of its stages, from
# callgrind: a figure that does not move with the machine's load.
#
# Builds the library and pelmora-bench-frame with optimisation and debug
# symbols (the stages are hidden but keep their symbols) in $BUILD
# (default build-callgrind), runs the benchmark's fixed scenario - one
# tracker on the 1920x1080 MOG2 sequence, debug flag clear, then set - under
# valgrind --tool=callgrind and prints inclusive instruction counts per frame.
# SIZE (default 1920x1080) sets the frame size of the sequence.
# Usage: sh scripts/callgrind.sh [extra cmake arguments]
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-callgrind}
JOBS=${JOBS:-$(nproc)}
PACKAGES="cmake g++ make pkg-config libgtest-dev libopencv-dev opencv-doc valgrind" sh scripts/ensure-packages.sh

# The release flags plus -g, so the counts describe the code that ships.
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG" \
  -DPELMORA_BUILD_TESTS=OFF -DPELMORA_BUILD_TOOLS=OFF "$@" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target pelmora-bench-frame >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# callgrind counts every iteration of rep movsb/stosb as an instruction, so
# glibc's string-instruction copies would count one per byte: keep glibc on
# its vector loops, whose count follows the work done.
big=0x7fffffffffffffff
GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=$big:glibc.cpu.x86_rep_stosb_threshold=$big \
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/cg.out" \
  "$BUILD/bench/pelmora-bench-frame" --scenario callgrind --sizes "${SIZE:-1920x1080}" >"$out/run.txt" 2>"$out/valgrind.txt" || {
  cat "$out/valgrind.txt" >&2
  exit 1
}
cat "$out/run.txt"
# The scenario dumps "debug-off" and then "debug-on": files .1 and .2.
off=$(sed -n 's/.*debug-off \([0-9]*\).*/\1/p' "$out/run.txt")
on=$(sed -n 's/.*debug-on \([0-9]*\).*/\1/p' "$out/run.txt")
for f in "$out/cg.out.1" "$out/cg.out.2"; do
  [ -s "$f" ] || { echo "callgrind wrote no dump $f" >&2; exit 1; }
  callgrind_annotate --inclusive=yes --threshold=100 --show-percs=no "$f" >"$f.txt"
done

# Inclusive Ir of the first function whose name starts with the pattern.
ir() {
  awk -v fn="$2" '
    $1 ~ /^[0-9,]+$/ {
      name = $0; sub(/^[ \t]*[0-9,]+[ \t]+/, "", name); sub(/^[^:]*:/, "", name)
      if (index(name, fn) == 1) { gsub(/,/, "", $1); print $1; exit }
    }' "$1"
}

rev=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- src platform 2>/dev/null || rev="$rev with local changes"
printf '\ncallgrind: instructions per frame (inclusive), tree %s\n' "$rev"
printf '  %-44s %14s %14s\n' "function" "debug clear" "debug set"
for fn in pelmora_analyze extract_blobs imx_clean_segment imx_image_copy imx_morph imx_segment imx_stat_single \
  associate_blobs imx_logic_double imx_geom_box resolve_identities retire_current age_held \
  debug_paint imx_pixop_single imx_image_delete malloc calloc free; do
  a=$(ir "$out/cg.out.1.txt" "$fn")
  b=$(ir "$out/cg.out.2.txt" "$fn")
  printf '  %-44s %14s %14s\n' "$fn" \
    "$(awk -v x="${a:-0}" -v n="$off" 'BEGIN { printf "%.0f", x / n }')" \
    "$(awk -v x="${b:-0}" -v n="$on" 'BEGIN { printf "%.0f", x / n }')"
done
