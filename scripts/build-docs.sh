#!/bin/sh
# Builds the reference site into OUT (default out/docs) from the build
# folder BUILD (default build): Sphinx for the pages and the Python package
# (imported from BUILD/python), Doxygen for the C headers (OUT/c/). The
# pages of pelmora-track and of the GStreamer element are made from the
# built tool's --help and gst-inspect-1.0 of the built plugin, so they cannot
# go stale. Any warning fails the build. OUT is replaced only when the build
# succeeds.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
out=${2:-out/docs}
tool=$build/tools/pelmora-track
plugin=$build/gst/plugin
for need in "$tool" "$build/python/pelmora/__init__.py"; do
  [ -e "$need" ] || { echo "build-docs: $need missing: build the project first (cmake --build $build)" >&2; exit 1; }
done
version=$(sh "$root/scripts/version.sh" "$root")
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
stage=$(mktemp -d "$out.new.XXXXXX")
trap 'rm -rf "$stage"' EXIT INT TERM HUP
src=$stage/src
site=$stage/site
mkdir -p "$src" "$site"
cp -R "$root/docs/." "$src/"
rm -f "$src/Doxyfile" "$src/doxygen-filter.sh"
mkdir -p "$src/_generated" "$src/_examples"
cp "$root/examples/host.c" "$root/examples/track_video.py" "$root/examples/track_cli.sh" \
  "$root/examples/track_gst.py" "$root/python/pelmora/__init__.pyi" "$src/_examples/"

# Tool and element pages from what was built. COLUMNS fixes the wrapping.
COLUMNS=100 "$tool" --help > "$src/_generated/pelmora-track-help.txt"
COLUMNS=100 "$tool" report --help > "$src/_generated/pelmora-track-report-help.txt"
COLUMNS=100 "$tool" query --help > "$src/_generated/pelmora-track-query-help.txt"
if [ -e "$plugin/libgstpelmora.so" ]; then
  # A private registry: nothing is written into the user's cache.
  GST_REGISTRY="$stage/registry.bin" GST_PLUGIN_PATH="$plugin" GST_PLUGIN_SYSTEM_PATH_1_0= \
    gst-inspect-1.0 --no-colors pelmoratrack | sed -e "s|$plugin|<libdir>/gstreamer-1.0|" \
    > "$src/_generated/gst-inspect.txt"
  GST_REGISTRY="$stage/registry.bin" GST_PLUGIN_PATH="$plugin" GST_PLUGIN_SYSTEM_PATH_1_0= \
    gst-inspect-1.0 --no-colors pelmoramotion | sed -e "s|$plugin|<libdir>/gstreamer-1.0|" \
    > "$src/_generated/gst-inspect-motion.txt"
else
  echo "build-docs: $plugin/libgstpelmora.so missing: built without GStreamer" >&2
  exit 1
fi

PELMORA_VERSION=$version PYTHONPATH="$build/python" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m sphinx -W --keep-going -q -b html -d "$stage/doctrees" "$src" "$site"
PELMORA_SOURCE=$root PELMORA_DOCS_OUT=$site PELMORA_VERSION=$version doxygen "$root/docs/Doxyfile"
rm -f "$site/.buildinfo"
rm -rf "$out"
mv "$site" "$out"
echo "docs in $out/index.html"
