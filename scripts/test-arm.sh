#!/bin/sh
# Cross-builds the libraries and their test suites for the target (32-bit ARM,
# soft float), runs the suites under qemu-arm through ctest, checks that only
# the creation gain and the blob area use float, and prints the code sizes.
#
#   scripts/test-arm.sh [--figures]
#
# --figures also counts instructions per analysed frame of the scenario, on
# the target under qemu-arm with a TCG plugin and on the host with callgrind
# (needs the host's gcc and valgrind).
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

echo "code size on the target ($TRIPLE):"
$TRIPLE-size "$BUILD_ARM/libpelmora.so" "$BUILD_ARM/libpelmora_platform.so"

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
