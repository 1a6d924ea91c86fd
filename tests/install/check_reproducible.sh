#!/bin/sh
# Builds and installs the libraries twice, from copies of the source
# tree in two unrelated folders of different lengths, and checks that the
# installed files are the same bytes and name neither folder: a build's
# libraries (the wheel's, the Debian package's) must not depend on where it
# was made.
# Arguments: the source tree.
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
for tree in a/src-one b/deeper/source-tree-two; do
  mkdir -p "$work/$tree"
  cp -R "$src/CMakeLists.txt" "$src/cmake" "$src/include" "$src/platform" "$src/src" "$src/counting" "$src/motion" "$work/$tree/"
  # As the wheel is built (its run path) and with debug information, as
  # Debian builds before it strips.
  cmake -S "$work/$tree" -B "$work/$tree/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g \
    '-DCMAKE_INSTALL_RPATH=$ORIGIN' -DPELMORA_TARGET_ONLY=ON \
    -DPELMORA_BUILD_TESTS=OFF -DPELMORA_BUILD_TOOLS=OFF -DPELMORA_BUILD_BENCH=OFF -DPELMORA_BUILD_GST=OFF \
    -DPELMORA_BUILD_PYTHON=OFF >/dev/null
  cmake --build "$work/$tree/build" -j 2 >/dev/null
  cmake --install "$work/$tree/build" --prefix "$work/$tree/prefix" >/dev/null
done
fail=0
for lib in libpelmora.so.1 libpelmora_platform.so.1 libpelmora_counting.so.1 libpelmora_motion.so.1; do
  one=$work/a/src-one/prefix/lib/$lib
  two=$work/b/deeper/source-tree-two/prefix/lib/$lib
  [ -f "$one" ] && [ -f "$two" ] || { echo "$lib was not installed" >&2; fail=1; continue; }
  for f in "$one" "$two"; do
    if strings "$f" | grep -F "$work"; then
      echo "$f names the folder it was built in (above)" >&2
      fail=1
    fi
  done
  cmp "$one" "$two" || { echo "$lib differs between the two builds" >&2; fail=1; }
done
[ $fail -eq 0 ] || exit 1
echo "the libraries are the same from both folders"
