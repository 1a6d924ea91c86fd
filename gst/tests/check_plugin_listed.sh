#!/bin/sh
# gst-inspect-1.0 finds pelmoratrack and pelmoramotion and documents them and
# every property.
#   check_plugin_listed.sh build PLUGIN_DIR REGISTRY      the build tree's plugin folder
#   check_plugin_listed.sh install PREFIX PLUGIN_DIR      an installed tree (only
#                                                   read); PLUGIN_DIR relative
#                                                   to the prefix
set -eu
mode=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $mode in
  build)
    plugin_dir=$2
    registry=$3
    ;;
  install)
    prefix=$2
    case $3 in
      /*) plugin_dir=$3 ;;
      *) plugin_dir=$prefix/$3 ;;
    esac
    registry=$work/registry.bin
    module=$plugin_dir/libgstpelmora.so
    test -f "$module" || { echo "no $module after the install" >&2; exit 1; }
    # The module finds libpelmora in the prefix, wherever the prefix lies.
    readelf -d "$module" | grep -E 'R(UN)?PATH' | grep -q '\$ORIGIN' ||
      { echo "$module has no \$ORIGIN run path" >&2; readelf -d "$module" >&2; exit 1; }
    (unset LD_LIBRARY_PATH; ldd "$module") | grep 'libpelmora\.so' | grep -q "$prefix/" ||
      { echo "$module does not find libpelmora in its prefix:" >&2; ldd "$module" >&2; exit 1; }
    ;;
  *)
    echo "usage: $0 build PLUGIN_DIR REGISTRY | install PREFIX PLUGIN_DIR" >&2
    exit 2
    ;;
esac

unset LD_LIBRARY_PATH GST_PLUGIN_PATH
export GST_PLUGIN_PATH_1_0="$plugin_dir"
export GST_PLUGIN_SYSTEM_PATH_1_0=""
export GST_REGISTRY_1_0="$registry"
gst-inspect-1.0 pelmoratrack > "$work/element.txt" 2> "$work/stderr.txt" ||
  { cat "$work/stderr.txt" >&2; echo "gst-inspect-1.0 does not find pelmoratrack in $plugin_dir" >&2; exit 1; }
gst-inspect-1.0 pelmora > "$work/plugin.txt"

fail=0
for want in "Filter/Analyzer/Video" "Tracks moving blobs" "GRAY8" "RGBA" "libgstpelmora.so" \
            min-separation min-size min-history hold-time velocity-update threshold post-messages; do
  grep -q -- "$want" "$work/element.txt" || { echo "gst-inspect-1.0 pelmoratrack does not show: $want" >&2; fail=1; }
done
grep -q "pelmoratrack" "$work/plugin.txt" || { echo "plugin pelmora does not list pelmoratrack" >&2; fail=1; }
grep -q "pelmoramotion" "$work/plugin.txt" || { echo "plugin pelmora does not list pelmoramotion" >&2; fail=1; }
# The origin is a URL (scheme://rest), as EXPECTED_ORIGIN says when set.
origin=$(sed -n 's/^ *Origin URL *\(.*\)$/\1/p' "$work/element.txt")
printf '%s\n' "$origin" | grep -Eqx '[a-z][a-z0-9+.-]*://[^[:space:]]+' ||
  { echo "the plugin's Origin URL is not a URL: \"$origin\"" >&2; fail=1; }
[ -z "${EXPECTED_ORIGIN:-}" ] || [ "$origin" = "$EXPECTED_ORIGIN" ] ||
  { echo "the plugin's Origin URL is \"$origin\", not $EXPECTED_ORIGIN" >&2; fail=1; }
# Every property has a description of its own (not the name repeated).
for prop in min-separation min-size min-history hold-time velocity-update threshold post-messages; do
  line=$(grep -E "^  $prop +:" "$work/element.txt" || true)
  desc=$(printf '%s' "$line" | sed 's/^[^:]*: *//')
  [ "${#desc}" -gt 20 ] || { echo "property $prop is not documented: $line" >&2; fail=1; }
done
[ $fail -eq 0 ] || { cat "$work/element.txt" >&2; exit 1; }

gst-inspect-1.0 pelmoramotion > "$work/motion.txt" 2> "$work/stderr.txt" ||
  { cat "$work/stderr.txt" >&2; echo "gst-inspect-1.0 does not find pelmoramotion in $plugin_dir" >&2; exit 1; }
motion_props="warm-up period factor floor jitter stopped global ignore"
for want in "Filter/Analyzer/Video" "Finds motion" "GRAY8" "I420" "NV12" $motion_props; do
  grep -q -- "$want" "$work/motion.txt" || { echo "gst-inspect-1.0 pelmoramotion does not show: $want" >&2; fail=1; }
done
for prop in $motion_props; do
  line=$(grep -E "^  $prop +:" "$work/motion.txt" || true)
  desc=$(printf '%s' "$line" | sed 's/^[^:]*: *//')
  [ "${#desc}" -gt 20 ] || { echo "property $prop of pelmoramotion is not documented: $line" >&2; fail=1; }
done
[ $fail -eq 0 ] || { cat "$work/motion.txt" >&2; exit 1; }
echo "gst-inspect ok ($mode)"
