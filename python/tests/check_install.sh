#!/bin/sh
# Imports the package from an installed tree with Debian's interpreter,
# nothing but PYTHONPATH set: the module finds the libraries of its prefix
# through its RPATH. The prefix is only read (no byte code written). The
# installed pelmora-batch then runs a batch on its own default local
# cluster, whose spawned workers import the script again.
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
ls "$pkg"/_pelmora*.so "$pkg"/_counting*.so "$pkg"/_motion*.so >/dev/null
cd "$prefix"
env -i PATH=/usr/bin:/bin PYTHONPATH="$prefix/$package_dir" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import numpy as np, pelmora, sys
assert pelmora.__file__.startswith(sys.argv[1]), pelmora.__file__
m = np.zeros((48, 64), np.uint8)
m[20:30, 30:40] = 1
e = pelmora.Tracker().analyze(m, 0)[0]
assert (e.kind, e.id, e.x, e.y, e.width, e.height) == ("update", 1, 30, 20, 10, 10), e
assert pelmora.Counter(lines=[pelmora.Line("door", (0, 0), (64, 0))]).counts == {"door": {"in": 0, "out": 0}}
motion = pelmora.Motion(warmup=1)
assert not motion.apply(m * 0).any() and motion.learning
assert (motion.apply(m * 200) == m).all()
print("python install ok:", pelmora.__version__)
' "$pkg"

if ! env -i PATH=/usr/bin:/bin "$python" -c 'import cv2, distributed' 2>/dev/null; then
  echo "pelmora-batch on a local cluster not checked (needs python3-opencv and python3-distributed)"
  exit 0
fi
# Dask's config, scratch space, home and the batch's files in a folder of
# the test's own: nothing written elsewhere, the prefix only read.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_env="PATH=/usr/bin:/bin HOME=$work/home DASK_CONFIG=$work/dask-config DASK_TEMPORARY_DIRECTORY=$work/dask
  PYTHONPATH=$prefix/$package_dir PYTHONDONTWRITEBYTECODE=1"
env -i $run_env "$python" -c '
import cv2, numpy as np, os, sys
for clip in ("a", "b"):
    os.makedirs(os.path.join(sys.argv[1], clip))
    for n in range(4):
        m = np.zeros((48, 64), np.uint8)
        m[10:20, 5 + 6 * n:15 + 6 * n] = 255
        cv2.imwrite(os.path.join(sys.argv[1], clip, f"{n:03d}.png"), m)
' "$work/in"
status=0
env -i $run_env timeout 120 "$prefix/bin/pelmora-batch" --workers 2 --out "$work/out" "$work/in/a" "$work/in/b" \
  2>"$work/batch.err" || status=$?
if [ "$status" -ne 0 ] || grep -q Traceback "$work/batch.err"; then
  echo "installed pelmora-batch on a local cluster: exit $status"
  head -n 40 "$work/batch.err"
  exit 1
fi
grep -q "2 tracked (8 frames), 0 skipped, 0 failed" "$work/batch.err"
test -s "$work/out/a.jsonl" && test -s "$work/out/b.jsonl"
echo "installed pelmora-batch ok on a local cluster of 2 workers"
