#!/bin/sh
# Cross-builds the libraries and their test suites for the target (32-bit ARM,
# soft float), runs the suites under qemu-arm through ctest (the counting
# and motion suites among them), checks that only the creation gain and the blob
# area use float and that counting and motion use none, and prints the code sizes.
#
#   scripts/test-arm.sh [--figures]
#
# --figures also counts instructions per analysed frame of the scenario (and
# per pixel of the motion model over synthetic frames), on
# the target under qemu-arm with a TCG plugin and on the host with callgrind
# (needs the host's gcc and valgrind), and the same for real masks: MOG2
# foreground of OpenCV's sample video scaled to 640x480 (needs
# python3-opencv and opencv-doc).
#
# BUILD_ARM (default build-arm) is the build folder, JOBS the parallel jobs.
set -eu
cd "$(dirname "$0")/.."

# Called from make: its directory messages would only clutter the log.
unset MAKEFLAGS MFLAGS MAKELEVEL

BUILD_ARM=${BUILD_ARM:-build-arm}
JOBS=${JOBS:-$(nproc)}
TRIPLE=arm-linux-gnueabi
SYSROOT=/usr/$TRIPLE
figures=0
for arg in "$@"; do
  case $arg in
    --figures) figures=1 ;;
    *) echo "usage: scripts/test-arm.sh [--figures]" >&2; exit 2 ;;
  esac
done

cmake -S . -B "$BUILD_ARM" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$TRIPLE.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DPELMORA_TARGET_ONLY=ON \
  -DPELMORA_BUILD_TOOLS=OFF -DPELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_ARM" -j "$JOBS"
(cd "$BUILD_ARM" && ctest --output-on-failure -j "$JOBS")

sh scripts/check-float.sh "$BUILD_ARM"
# Counting has no float at all: any soft-float call fails the check (its
# notes about the tracker's two float places do not apply).
counting_float=$(sh scripts/check-float.sh "$BUILD_ARM/libpelmora_counting.so")
printf '%s\n' "$counting_float" | grep -v 'is not in the library yet'
# Nor has the motion model.
motion_float=$(sh scripts/check-float.sh "$BUILD_ARM/libpelmora_motion.so")
printf '%s\n' "$motion_float" | grep -v 'is not in the library yet'

echo "code size on the target ($TRIPLE):"
$TRIPLE-size "$BUILD_ARM/libpelmora.so" "$BUILD_ARM/libpelmora_platform.so" "$BUILD_ARM/libpelmora_counting.so" \
  "$BUILD_ARM/libpelmora_motion.so"

[ $figures -eq 1 ] || exit 0

# Instructions per analysed frame: the scenario run with and without its
# pelmora_analyze calls, the difference divided by the calls made. The debug
# painting stays off, as in normal operation.
frames=96
trackers=2
calls=$((frames * trackers))
scenario="$BUILD_ARM/tests/pelmora_scenario"
plugin="$BUILD_ARM/insn_count.so"
${CC_HOST:-cc} -O2 -shared -fPIC -Wall -Wextra -Werror -o "$plugin" tests/arm/insn_count.c

count_target() {
  qemu-arm -L "$SYSROOT" -plugin "$plugin" -d plugin "$scenario" --frames $frames --no-debug "$@" 2>&1 >/dev/null |
    sed -n 's/^insns //p'
}
full=$(count_target)
base=$(count_target --skip-analyze)
echo "target instructions per pelmora_analyze (160x120 mask, $calls calls): $(((full - base) / calls))"

# The motion model over 640x480 synthetic frames (bench/motion_replay.c),
# with and without its calls: instructions per pixel.
$TRIPLE-gcc -O2 -std=c11 -Wall -Wextra -Werror -Imotion -Iplatform bench/motion_replay.c -L"$BUILD_ARM" \
  -lpelmora_motion -lpelmora_platform -o "$BUILD_ARM/motion_replay"
count_motion() {
  qemu-arm -L "$SYSROOT" -E LD_LIBRARY_PATH="$PWD/$BUILD_ARM" -plugin "$plugin" -d plugin "$BUILD_ARM/motion_replay" \
    640 480 20 "$@" 2>&1 >/dev/null | sed -n 's/^insns //p'
}
full=$(count_motion)
base=$(count_motion --skip-apply)
echo "target instructions per pixel of pelmora_motion_apply (640x480, 20 frames):" \
  "$(awk "BEGIN { printf \"%.2f\", ($full - $base) / (20 * 640 * 480) }")"

command -v valgrind >/dev/null 2>&1 || { echo "valgrind not installed: no host figure" >&2; exit 0; }
host="$BUILD_ARM/host"
cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=Release -DPELMORA_TARGET_ONLY=ON \
  -DPELMORA_BUILD_TESTS=ON -DPELMORA_BUILD_TOOLS=OFF -DPELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$host" -j "$JOBS" --target pelmora_scenario >/dev/null
count_host() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$host/tests/pelmora_scenario" \
    --frames $frames --no-debug "$@" 2>&1 >/dev/null | sed -n 's/^==[0-9]*== Collected : //p'
}
full=$(count_host)
base=$(count_host --skip-analyze)
echo "host instructions per pelmora_analyze ($(uname -m), same calls): $(((full - base) / calls))"

# Real masks at 640x480: frames 50..79 of the sample video through MOG2
# (shadows as background), nearest-neighbour scaled, replayed by
# bench/mask_replay.c on both machines.
video=/usr/share/doc/opencv-doc/examples/data/vtest.avi
[ -r "$video" ] && /usr/bin/python3 -c 'import cv2' 2>/dev/null || {
  echo "no sample video or python3-opencv: no figures for real masks" >&2
  exit 0
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 - "$video" "$tmp/masks.raw" <<'PY'
import sys, cv2, numpy as np
cap = cv2.VideoCapture(sys.argv[1])
mog = cv2.createBackgroundSubtractorMOG2()
with open(sys.argv[2], "wb") as f:
    for k in range(80):
        ok, img = cap.read()
        if not ok:
            break
        m = mog.apply(img)
        if k >= 50:
            m = np.where(m == 255, 255, 0).astype(np.uint8)
            f.write(cv2.resize(m, (640, 480), interpolation=cv2.INTER_NEAREST).tobytes())
PY
frames=$(( $(wc -c <"$tmp/masks.raw") / (640 * 480) ))
$TRIPLE-gcc -O2 -std=c11 -Iinclude -Iplatform bench/mask_replay.c -L"$BUILD_ARM" -lpelmora -lpelmora_platform \
  -o "$tmp/replay_arm"
replay_target() {
  qemu-arm -L "$SYSROOT" -E LD_LIBRARY_PATH="$PWD/$BUILD_ARM" -plugin "$plugin" -d plugin "$tmp/replay_arm" \
    "$tmp/masks.raw" 640 480 "$@" 2>&1 >/dev/null | sed -n 's/^insns //p'
}
full=$(replay_target)
base=$(replay_target --skip-analyze)
clean=$(replay_target --clean-only)
echo "target instructions per pelmora_analyze (640x480 real masks, $frames frames): $(((full - base) / frames))," \
  "of which clean-up and labeling $(((clean - base) / frames))"
${CC_HOST:-cc} -O2 -std=c11 -Iinclude -Iplatform bench/mask_replay.c -L"$host" -lpelmora -lpelmora_platform \
  -Wl,-rpath,"$PWD/$host" -o "$tmp/replay_host"
cmake --build "$host" -j "$JOBS" --target pelmora >/dev/null
# As scripts/callgrind.sh: glibc on its vector copies, whose count follows
# the work done.
big=0x7fffffffffffffff
replay_host() {
  GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=$big:glibc.cpu.x86_rep_stosb_threshold=$big \
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$tmp/replay_host" "$tmp/masks.raw" 640 480 "$@" 2>&1 \
    >/dev/null | sed -n 's/^==[0-9]*== Collected : //p'
}
full=$(replay_host)
base=$(replay_host --skip-analyze)
clean=$(replay_host --clean-only)
echo "host instructions per pelmora_analyze ($(uname -m), same frames): $(((full - base) / frames))," \
  "of which clean-up and labeling $(((clean - base) / frames))"
