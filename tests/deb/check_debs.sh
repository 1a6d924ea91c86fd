#!/bin/sh
# Lints the packages in DIR, installs them, uses each from outside the
# source tree, removes them and checks that nothing they installed is left.
# Needs root (it installs packages): CI runs it as root.
set -eu
dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Lintian: no errors; warnings only those listed with their reason in
# tests/deb/lintian-allowed.
lintian --tag-display-limit 0 --fail-on error --suppress-tags-from-file "$source_dir/tests/deb/lintian-allowed" \
  "$dir"/*.changes | tee "$work/lintian.txt"
if grep -E '^[EW]: ' "$work/lintian.txt"; then
  echo "lintian reported the problems above" >&2
  exit 1
fi

packages=$(for f in "$dir"/*.deb; do dpkg-deb -f "$f" Package; done)
apt-get install -y -qq --no-install-recommends "$dir"/*.deb >/dev/null
for p in $packages; do dpkg -L "$p"; done | sort -u > "$work/files.txt"

cd "$work"
cc -std=c11 -Wall -Wextra -Werror "$source_dir/examples/host.c" -o host $(pkg-config --cflags --libs pelmora)
./host | grep -q "track 1 at 36,20"
pelmora-track --demo --quiet --events demo.jsonl
grep -q '"event":"merge"' demo.jsonl
man -w pelmora-track >/dev/null
# The camera service's template unit, as installed.
unit=$(dpkg -L pelmora-tools | grep '/pelmora-track@\.service$')
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify "$unit" > unit.txt 2>&1 || { cat unit.txt; exit 1; }
  if [ -s unit.txt ]; then cat unit.txt; exit 1; fi
fi
/usr/bin/python3 - <<'PY'
import numpy as np
import pelmora
mask = np.zeros((48, 64), np.uint8)
mask[20:30, 4:14] = 1
frame = pelmora.Tracker().analyze(mask, 0)
assert [e.kind for e in frame] == ["update"], list(frame)
print("python ok", pelmora.__version__)
PY
env -u GST_PLUGIN_PATH GST_REGISTRY="$work/registry.bin" gst-inspect-1.0 pelmoratrack | grep -q 'min-separation'

apt-get purge -y -qq $packages >/dev/null
left=""
while read -r f; do
  [ -d "$f" ] && continue
  [ -e "$f" ] || [ -L "$f" ] && left="$left $f"
done < "$work/files.txt"
# Folders of the packages' own that are still there (shared ones like
# /usr/lib stay).
for d in /usr/include/pelmora /usr/lib/python3/dist-packages/pelmora; do
  [ -e "$d" ] && left="$left $d"
done
if [ -n "$left" ]; then
  echo "left behind after purge:$left" >&2
  exit 1
fi
echo "packages ok: $packages"
