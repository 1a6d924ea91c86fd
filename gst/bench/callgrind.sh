#!/bin/sh
# Instructions per frame of pelmoratrack against the library directly, from
# callgrind: the element's overhead as a figure that does not move with the
# machine's load.
#
# Builds pelmora-bench-gst with optimisation and debug symbols in $BUILD
# (default build-callgrind, shared with scripts/callgrind.sh) and runs its
# rows one at a time under valgrind --tool=callgrind, counting the library's
# frames (run_library) and everything the streaming thread does per buffer
# (gst_pad_push from appsrc: the element, its metas and message, the
# application reading and dropping the message, fakesink freeing the buffer).
# Then, per reported blob, what GStreamer's calls for the structures and
# metas take of it (inclusive counts). FRAMES (default 100) and SIZE
# (default 1920x1080) set the run; PLUGIN_DIR measures another build's
# libgstpelmora.so against the same library.
# Usage: sh gst/bench/callgrind.sh [extra cmake arguments]
set -eu
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build-callgrind}
JOBS=${JOBS:-$(nproc)}
FRAMES=${FRAMES:-100}
SIZE=${SIZE:-1920x1080}
PACKAGES="cmake g++ make pkg-config libgtest-dev libopencv-dev opencv-doc valgrind libgstreamer1.0-dev \
libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base" sh scripts/ensure-packages.sh

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG" \
  -DPELMORA_BUILD_TESTS=OFF -DPELMORA_BUILD_TOOLS=OFF "$@" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target pelmora-bench-gst >/dev/null
bench="$BUILD/gst/bench/pelmora-bench-gst"
[ -x "$bench" ] || { echo "no $bench: GStreamer's or OpenCV's development files are missing" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export GST_PLUGIN_PATH_1_0="${PLUGIN_DIR:-$BUILD/gst/plugin}" GST_REGISTRY_1_0="$out/registry.bin"
# As scripts/callgrind.sh: glibc's copies on their vector loops, which
# callgrind counts by the work done, not by the byte.
big=0x7fffffffffffffff
export GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=$big:glibc.cpu.x86_rep_stosb_threshold=$big

# Inclusive Ir of the first function whose name starts with the pattern.
ir() {
  awk -v fn="$2" '
    $1 ~ /^[0-9,]+$/ {
      name = $0; sub(/^[ \t]*[0-9,]+[ \t]+(\([^)]*\)[ \t]+)?/, "", name); sub(/^[^:]*:/, "", name)
      sub(/^\(anonymous namespace\)::/, "", name)
      if (index(name, fn) == 1) { gsub(/,/, "", $1); print $1; exit }
    }' "$1"
}

# Rows 1 and 2 of the bench: the element with messages, and without.
for row in 1 2; do
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*run_library*' --toggle-collect=gst_pad_push \
    --callgrind-out-file="$out/cg.$row" "$bench" --only "$row" --reps 1 --frames "$FRAMES" --size "$SIZE" \
    >"$out/run.$row" 2>"$out/valgrind.$row" || { cat "$out/valgrind.$row" >&2; exit 1; }
  callgrind_annotate --inclusive=yes --threshold=100 --show-percs=no "$out/cg.$row" >"$out/cg.$row.txt"
done
updates=$(sed -n 's/^\([0-9.]*\) updates per frame.*/\1/p' "$out/run.1")
lib=$(ir "$out/cg.1.txt" run_library)
with=$(ir "$out/cg.1.txt" "gst_pad_push ")
without=$(ir "$out/cg.2.txt" "gst_pad_push ")
if [ -z "$lib" ] || [ -z "$with" ] || [ -z "$without" ]; then
  echo "callgrind counted no frames" >&2
  exit 1
fi

printf '%s MOG2 masks of vtest.avi, %s frames, %s updates per frame, plugin %s\n' "$SIZE" "$FRAMES" "$updates" \
  "$GST_PLUGIN_PATH_1_0"
printf '  %-36s %14s %10s %18s\n' "instructions per frame" "" "x library" "overhead per update"
awk -v n="$FRAMES" -v u="$updates" -v lib="$lib" -v with="$with" -v without="$without" 'BEGIN {
  printf "  %-36s %14.0f %10.3f %18s\n", "library: pack + pelmora_analyze", lib / n, 1, "-"
  printf "  %-36s %14.0f %10.3f %18.0f\n", "appsrc ! pelmoratrack ! fakesink", with / n, with / lib, (with - lib) / n / u
  printf "  %-36s %14.0f %10.3f %18.0f\n", "  the same, post-messages=false", without / n, without / lib, (without - lib) / n / u
}'

# Where the overhead goes, per reported blob with messages: the structures
# (made, fields stored, freed) and the metas (added, parameters listed).
printf '\n  %-46s %18s\n' "with messages, per reported blob" "instructions (incl.)"
for fn in gst_structure_new_id gst_structure_free \
  gst_buffer_add_video_region_of_interest_meta_id gst_video_region_of_interest_meta_add_param \
  gst_value_array_append_and_take_value; do
  awk -v x="$(ir "$out/cg.1.txt" "$fn ")" -v n="$FRAMES" -v u="$updates" -v fn="$fn" \
    'BEGIN { printf "  %-46s %18.0f\n", fn, (x == "" ? 0 : x) / n / u }'
done

