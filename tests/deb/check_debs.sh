#!/bin/sh
# Lints the packages in DIR, installs them, uses each from outside the
# source tree, removes them and checks that nothing they installed is left.
# Needs root (it installs packages): CI runs it as root.
set -eu
dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
packages=""
installed=""
# However the script ends (a failed check, a signal), the packages it
# installed are purged again: a package left behind changes what later
# tests see (a system-wide pelmora module shadows the build's).
cleanup() {
  [ -z "$installed" ] || apt-get purge -y -qq $packages >/dev/null 2>&1 ||
    echo "check_debs: could not purge $packages" >&2
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Lintian: no errors; warnings only those listed with their reason in
# tests/deb/lintian-allowed.
lintian --tag-display-limit 0 --fail-on error --suppress-tags-from-file "$source_dir/tests/deb/lintian-allowed" \
  "$dir"/*.changes | tee "$work/lintian.txt"
if grep -E '^[EW]: ' "$work/lintian.txt"; then
  echo "lintian reported the problems above" >&2
  exit 1
fi

packages=$(for f in "$dir"/*.deb; do dpkg-deb -f "$f" Package; done)
installed=yes
apt-get install -y -qq --no-install-recommends "$dir"/*.deb >/dev/null
for p in $packages; do dpkg -L "$p"; done | sort -u > "$work/files.txt"

cd "$work"
fail=0
# pelmora.pc names the system's paths, so that pkg-config drops those the
# compiler searches anyway: PACKAGE-CONFIG ARGUMENTS | WHAT THEY GIVE.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for check in "--cflags|-I/usr/include/pelmora" "--libs|-lpelmora -lpelmora_platform" \
             "--variable=libdir|/usr/lib/$multiarch" "--variable=includedir|/usr/include" "--variable=prefix|/usr"; do
  args=${check%%|*}
  want=${check#*|}
  got=$(echo $(pkg-config $args pelmora))
  [ "$got" = "$want" ] || { echo "pkg-config $args pelmora gives \"$got\", not \"$want\"" >&2; fail=1; }
done
# /usr/share/doc/PACKAGE holds the tree's README and the examples of its
# kind (compressed or not): PACKAGE | FILE | THE TREE'S FILE.
for check in "libpelmora1|README.md|README.md" "libpelmora-dev|README.md|README.md" \
             "libpelmora-dev|examples/host.c|examples/host.c" "pelmora-tools|README.md|README.md" \
             "python3-pelmora|README.md|README.md" "python3-pelmora|examples/track_video.py|examples/track_video.py" \
             "gstreamer1.0-pelmora|README.md|README.md"; do
  package=${check%%|*}
  rest=${check#*|}
  file=/usr/share/doc/$package/${rest%%|*}
  [ -f "$file" ] || file=$file.gz
  if [ ! -f "$file" ]; then
    echo "$package does not ship /usr/share/doc/$package/${rest%%|*}" >&2
    fail=1
  elif ! zcat -f "$file" | cmp -s - "$source_dir/${rest#*|}"; then
    echo "$file is not the tree's ${rest#*|}" >&2
    fail=1
  fi
done
[ $fail -eq 0 ] || exit 1
# The C example as shipped builds against the installed library.
cc -std=c11 -Wall -Wextra -Werror -x c /usr/share/doc/libpelmora-dev/examples/host.c -o host \
  $(pkg-config --cflags --libs pelmora)
./host | grep -q "track 1 at 36,20"
cc -std=c11 -Wall -Wextra -Werror "$source_dir/tests/install/count_host.c" -o count_host $(pkg-config --cflags --libs pelmora-counting)
./count_host | grep -qx "door: 1 in, 0 out"
pelmora-track --demo --quiet --events demo.jsonl
grep -q '"event":"merge"' demo.jsonl
man -w pelmora-track >/dev/null
pelmora-batch --help | grep -q -- '--scheduler ADDRESS'
man -w pelmora-batch >/dev/null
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
env -u GST_PLUGIN_PATH GST_REGISTRY="$work/registry.bin" gst-inspect-1.0 pelmoratrack > inspect.txt
grep -q 'min-separation' inspect.txt
# The plugin's origin is the package's documentation folder, where the README is.
origin=$(sed -n 's/^ *Origin URL *\(.*\)$/\1/p' inspect.txt)
[ "$origin" = "file:///usr/share/doc/gstreamer1.0-pelmora/" ] && [ -d "${origin#file://}" ] ||
  { echo "the installed plugin's Origin URL is \"$origin\"" >&2; exit 1; }
# The reference site, whose Sphinx scripts are Debian's, and the examples.
doc=/usr/share/doc/pelmora-doc
grep -q pelmora_analyze "$doc/html/c/pelmora_8h.html"
grep -q 'id="pelmora.Tracker.analyze"' "$doc/html/python.html"
test -e "$(readlink -f "$doc/html/_static/searchtools.js")"
test -f "$doc/examples/host.c"
test -f "$doc/README.md.gz"

apt-get purge -y -qq $packages >/dev/null
installed=""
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
