#!/bin/sh
# Builds the Debian packages from the working tree into OUT (default
# out/deb). The tree is copied into build-deb/ first, so dpkg-buildpackage
# writes nothing outside the repository. Further arguments go to
# dpkg-buildpackage, e.g. -aarmel -Pcross,nocheck,pkg.pelmora.libonly.
set -eu
cd "$(dirname "$0")/.."
out=${1:-out/deb}
[ $# -gt 0 ] && shift
version=$(dpkg-parsechangelog -S Version)
stage=build-deb/stage-$$
src=$stage/pelmora-$version
trap 'rm -rf "$stage"' EXIT INT TERM HUP
rm -rf "$stage"
mkdir -p "$src" "$out"
# Tracked and new files as they are now, without build folders.
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src"
(cd "$src" && dpkg-buildpackage -us -uc -b "$@")
# dpkg-buildpackage leaves its results beside the source folder.
find "$stage" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' -o -name '*.buildinfo' -o -name '*.changes' \) \
  -exec mv -f -t "$out" {} +
echo "packages in $out:"
ls "$out"
