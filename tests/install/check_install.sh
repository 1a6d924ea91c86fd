#!/bin/sh
# Installs the build into a temporary prefix, then builds the README's host
# example against it twice: with pkg-config, and through find_package.
set -eu
build_dir=$1
source_dir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
test -f "$prefix/include/pelmora/pelmora.h"
test -f "$prefix/include/pelmora/imx.h"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cc -std=c11 -Wall -Wextra -Werror "$source_dir/examples/host.c" -o "$prefix/host" \
  $(pkg-config --cflags --libs pelmora) -Wl,-rpath,"$prefix/lib"
"$prefix/host" > "$prefix/out.txt"
grep -q "track 1 at 36,20" "$prefix/out.txt"
test -f "$prefix/include/pelmora/pelmora_counting.h"
cc -std=c11 -Wall -Wextra -Werror "$source_dir/tests/install/count_host.c" -o "$prefix/count_host" \
  $(pkg-config --cflags --libs pelmora-counting) -Wl,-rpath,"$prefix/lib"
"$prefix/count_host" | grep -qx "door: 1 in, 0 out"
test -f "$prefix/include/pelmora/pelmora_motion.h"
cc -std=c11 -Wall -Wextra -Werror "$source_dir/tests/install/motion_host.c" -o "$prefix/motion_host" \
  $(pkg-config --cflags --libs pelmora-motion) -Wl,-rpath,"$prefix/lib"
"$prefix/motion_host" | grep -qx "flags 1 0, set 16"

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

mkdir -p "$prefix/cm"
cat > "$prefix/cm/CMakeLists.txt" <<CM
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
cmake -S "$prefix/cm" -B "$prefix/cm/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/cm/build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$prefix/cm/build/host" | grep -q "track 1 at 36,20"
LD_LIBRARY_PATH="$prefix/lib" "$prefix/cm/build/count_host" | grep -qx "door: 1 in, 0 out"
LD_LIBRARY_PATH="$prefix/lib" "$prefix/cm/build/motion_host" | grep -qx "flags 1 0, set 16"
echo "install ok"
