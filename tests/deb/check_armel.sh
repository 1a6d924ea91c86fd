#!/bin/sh
# The cross-built library packages in DIR: lintian-clean, and holding
# 32-bit ARM objects in the target's multiarch folder.
set -eu
dir=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
lintian --fail-on error,warning --suppress-tags-from-file "$source_dir/tests/deb/lintian-allowed" "$dir"/*.changes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for p in libpelmora1 libpelmora-dev; do
  test -f "$dir/${p}_"*_armel.deb
done
dpkg-deb -c "$dir"/libpelmora1_*_armel.deb > "$work/contents.txt"
grep -q ' ./usr/lib/arm-linux-gnueabi/libpelmora.so.1' "$work/contents.txt"
dpkg-deb -x "$dir"/libpelmora1_*_armel.deb "$work"
for lib in "$work"/usr/lib/arm-linux-gnueabi/libpelmora.so.1 "$work"/usr/lib/arm-linux-gnueabi/libpelmora_platform.so.1 \
  "$work"/usr/lib/arm-linux-gnueabi/libpelmora_counting.so.1 "$work"/usr/lib/arm-linux-gnueabi/libpelmora_motion.so.1; do
  readelf -h "$lib" | grep -q 'Machine: *ARM$'
  readelf -h "$lib" | grep -q 'Class: *ELF32'
  # Soft float: the EABI flags name no hard-float ABI.
  readelf -h "$lib" | grep 'Flags:' | grep -q 'soft-float ABI'
done
echo "armel packages ok"
