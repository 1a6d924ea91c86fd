#!/bin/sh
# Builds the README's host example against an installed tree twice: with
# pkg-config, and through find_package. The prefix is only read; what is
# built goes into a temporary folder.
set -eu
prefix=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
test -f "$prefix/include/pelmora/pelmora.h"
test -f "$prefix/include/pelmora/imx.h"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cc -std=c11 -Wall -Wextra -Werror "$source_dir/examples/host.c" -o "$work/host" \
  $(pkg-config --cflags --libs pelmora) -Wl,-rpath,"$prefix/lib"
"$work/host" > "$work/out.txt"
grep -q "track 1 at 36,20" "$work/out.txt"
test -f "$prefix/include/pelmora/pelmora_counting.h"
cc -std=c11 -Wall -Wextra -Werror "$source_dir/tests/install/count_host.c" -o "$work/count_host" \
  $(pkg-config --cflags --libs pelmora-counting) -Wl,-rpath,"$prefix/lib"
"$work/count_host" | grep -qx "door: 1 in, 0 out"
test -f "$prefix/include/pelmora/pelmora_motion.h"
cc -std=c11 -Wall -Wextra -Werror "$source_dir/tests/install/motion_host.c" -o "$work/motion_host" \
  $(pkg-config --cflags --libs pelmora-motion) -Wl,-rpath,"$prefix/lib"
"$work/motion_host" | grep -qx "flags 1 0, set 16"

# Only the C interface is exported.
extra=$(nm -D --defined-only "$prefix/lib/libpelmora.so" | awk '{print $3}' | grep -v '^pelmora_' || true)
if [ -n "$extra" ]; then
  echo "unexpected exports from libpelmora: $extra" >&2
  exit 1
fi
extra=$(nm -D --defined-only "$prefix/lib/libpelmora_counting.so" | awk '{print $3}' | grep -v '^pelmora_counter_' || true)
if [ -n "$extra" ]; then
  echo "unexpected exports from libpelmora_counting: $extra" >&2
  exit 1
fi
extra=$(nm -D --defined-only "$prefix/lib/libpelmora_motion.so" | awk '{print $3}' | grep -v '^pelmora_motion_' || true)
if [ -n "$extra" ]; then
  echo "unexpected exports from libpelmora_motion: $extra" >&2
  exit 1
fi

mkdir -p "$work/cm"
cat > "$work/cm/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.20)
project(host C)
find_package(pelmora REQUIRED)
add_executable(host $source_dir/examples/host.c)
target_link_libraries(host pelmora::pelmora)
add_executable(count_host $source_dir/tests/install/count_host.c)
target_link_libraries(count_host pelmora::counting)
add_executable(motion_host $source_dir/tests/install/motion_host.c)
target_link_libraries(motion_host pelmora::motion)
CM
cmake -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm/build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$work/cm/build/host" | grep -q "track 1 at 36,20"
LD_LIBRARY_PATH="$prefix/lib" "$work/cm/build/count_host" | grep -qx "door: 1 in, 0 out"
LD_LIBRARY_PATH="$prefix/lib" "$work/cm/build/motion_host" | grep -qx "flags 1 0, set 16"
echo "install ok"
