#!/bin/sh
# The ways in of a Python user, offline, with Debian's interpreter and build
# tools: `pip install --no-build-isolation .` from a fresh clone into a venv,
# and the wheel of `python -m build` into a second venv after the clone is
# gone. Both import pelmora from an unrelated folder with a bare
# environment, load the libraries the install brought, give the events of
# pelmora-track on a real video, and `pip uninstall` leaves the venv as it
# was. Everything happens in one temporary folder.
# Arguments: the source tree (a git work tree), pelmora-track, the video.
set -eu
src=$1
tool=$2
video=$3
py=/usr/bin/python3
[ -f "$video" ] || { echo "skipped: $video missing (package opencv-doc)"; exit 77; }
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || { echo "skipped: $src is not a git work tree"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM HUP
# No index, no cache, no user configuration: nothing comes from the network
# or from outside the temporary folder.
export HOME="$tmp/home" PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 \
  PIP_CONFIG_FILE=/dev/null
unset PYTHONPATH LD_LIBRARY_PATH PYTHONDONTWRITEBYTECODE
mkdir -p "$HOME" "$tmp/elsewhere"
frames=40  # past our motion model's warm-up (25 frames)
"$tool" "$video" --frames $frames --quiet > "$tmp/expected.jsonl"
[ "$(wc -l < "$tmp/expected.jsonl")" -gt 20 ]
# The Python tutorial's example, run from outside the tree.
cp "$src/examples/track_video.py" "$tmp/elsewhere/"

listing() { (cd "$1" && find . -path ./bin/__pycache__ -prune -o -print | LC_ALL=C sort); }

# Imports pelmora from venv $1 in a bare environment and checks where the
# package and its libraries come from, then tracks the video.
check_venv() {
  venv=$1
  site=$(env -i "$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
  (cd "$tmp/elsewhere" && env -i PATH=/usr/bin:/bin HOME="$HOME" "$venv/bin/python" -c '
import sys, pelmora
site = sys.argv[1]
assert pelmora.__file__ == site + "/pelmora/__init__.py", pelmora.__file__
maps = {line.split()[-1] for line in open("/proc/self/maps") if "libpelmora" in line}
want = {site + "/pelmora.libs/" + n
        for n in ("libpelmora.so.1", "libpelmora_counting.so.1", "libpelmora_motion.so.1", "libpelmora_platform.so.1")}
assert maps == want, maps
print("imported", pelmora.__version__, "from", pelmora.__file__)
' "$site")
  (cd "$tmp/elsewhere" && env -i PATH=/usr/bin:/bin HOME="$HOME" "$venv/bin/python" track_video.py "$video" \
    --frames $frames > "$tmp/got.jsonl")
  # Equal as JSON: the tool and Python may spell a double's last digit apart.
  $py -c '
import json, sys
a, b = ([list(json.loads(l).items()) for l in open(p)] for p in sys.argv[1:])
assert a == b, "the events differ from pelmora-track'"'"'s"
' "$tmp/expected.jsonl" "$tmp/got.jsonl"
}

# Uninstalls from venv $1 and compares it with the listing made before.
check_uninstall() {
  venv=$1
  "$venv/bin/pip" uninstall -y -q pelmora
  listing "$venv" > "$tmp/after"
  diff "$tmp/before" "$tmp/after" || { echo "pip uninstall left or removed the files above"; exit 1; }
}

git clone -q "$src" "$tmp/clone"
version=$(sh "$tmp/clone/scripts/version.sh" "$tmp/clone")

# pip install . from the clone.
$py -m venv --system-site-packages "$tmp/venv1"
listing "$tmp/venv1" > "$tmp/before"
(cd "$tmp/clone" && "$tmp/venv1/bin/pip" install -q --no-build-isolation .)
check_venv "$tmp/venv1"
# The build wrote nothing into the clone but its own build folder (and
# the byte code of the backend that pip imported).
left=$(git -C "$tmp/clone" status --porcelain --ignored | grep -vx '!! build-py/\|!! .*/__pycache__/' || true)
[ -z "$left" ] || { echo "pip install . left in the source tree: $left"; exit 1; }
"$tmp/venv1/bin/pip" show pelmora > "$tmp/show"
grep -qx "Version: $version" "$tmp/show"
test -x "$tmp/venv1/bin/pelmora-batch"
check_uninstall "$tmp/venv1"
echo "pip install . ok"

# The wheel, built in the same clone (the CMake build is reused), then the
# clone removed before it is installed.
(cd "$tmp/clone" && $py -m build --wheel --no-isolation --outdir "$tmp/dist" . >/dev/null)
rm -rf "$tmp/clone"
wheel=$(ls "$tmp/dist"/*.whl)
plat=$($py -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
tag=$($py -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
[ "$(basename "$wheel")" = "pelmora-$version-$tag-$tag-$plat.whl" ] || { echo "wheel named $wheel"; exit 1; }
# The package (its Python files, stubs, extension modules) and the four
# libraries, nothing else: no headers, CMake or pkg-config files, no links.
$py - "$wheel" "$version" "$tmp" <<'PY'
import sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
# The libraries and modules name no folder of the build (the clone's, the
# build's temporary ones): __FILE__ and debug paths are relative.
for n in wheel.namelist():
    if n.endswith((".so", ".so.1")):
        assert sys.argv[3].encode() not in wheel.read(n), n + " names " + sys.argv[3]
names = sorted(n for n in wheel.namelist() if ".dist-info/" not in n)
assert [n for n in names if n.startswith("pelmora.libs/")] == \
    ["pelmora.libs/libpelmora.so.1", "pelmora.libs/libpelmora_counting.so.1",
     "pelmora.libs/libpelmora_motion.so.1", "pelmora.libs/libpelmora_platform.so.1"], names
package = [n for n in names if n.startswith("pelmora/")]
assert {"pelmora/__init__.py", "pelmora/__init__.pyi", "pelmora/py.typed"} <= set(package), names
assert len([n for n in package if n.startswith("pelmora/_pelmora.") and n.endswith(".so")]) == 1, names
assert all(n.endswith((".py", ".pyi", ".so", "/py.typed")) and n.count("/") == 1 for n in package), names
assert len(package) + 4 == len(names), names
meta = wheel.read("pelmora-%s.dist-info/METADATA" % sys.argv[2]).decode()
assert "Requires-Dist: numpy" in meta and "License: MIT" in meta, meta[:400]
PY
$py -m venv --system-site-packages "$tmp/venv2"
listing "$tmp/venv2" > "$tmp/before"
"$tmp/venv2/bin/pip" install -q "$wheel"
check_venv "$tmp/venv2"
check_uninstall "$tmp/venv2"
echo "wheel ok: $(basename "$wheel")"
