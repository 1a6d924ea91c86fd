#!/bin/sh
# Imports the package from an installed tree with Debian's interpreter,
# nothing but PYTHONPATH set: the module finds the libraries of its prefix
# through its RPATH. The prefix is only read (no byte code written).
set -eu
prefix=$1
python=$2
package_dir=$3
case $package_dir in
  /*) echo "absolute package folder $package_dir: not checked under a temporary prefix"; exit 0 ;;
esac
pkg="$prefix/$package_dir/pelmora"
for f in __init__.py __init__.pyi py.typed inputs.py batch.py; do
  test -f "$pkg/$f"
done
env -i PATH=/usr/bin:/bin PYTHONPATH="$prefix/$package_dir" PYTHONDONTWRITEBYTECODE=1 "$prefix/bin/pelmora-batch" --help | grep -q -- '--scheduler ADDRESS'
ls "$pkg"/_pelmora*.so "$pkg"/_counting*.so >/dev/null
cd "$prefix"
env -i PATH=/usr/bin:/bin PYTHONPATH="$prefix/$package_dir" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import numpy as np, pelmora, sys
assert pelmora.__file__.startswith(sys.argv[1]), pelmora.__file__
m = np.zeros((48, 64), np.uint8)
m[20:30, 30:40] = 1
e = pelmora.Tracker().analyze(m, 0)[0]
assert (e.kind, e.id, e.x, e.y, e.width, e.height) == ("update", 1, 30, 20, 10, 10), e
assert pelmora.Counter(lines=[pelmora.Line("door", (0, 0), (64, 0))]).counts == {"door": {"in": 0, "out": 0}}
print("python install ok:", pelmora.__version__)
' "$pkg"
