#!/bin/sh
# The library's version, MAJOR.MINOR.PATCH, from the three lines of
# include/pelmora.h that are its one source. $1: the tree (default this one).
set -eu
root=${1:-$(dirname "$0")/..}
version=$(sed -n 's/^#define PELMORA_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9][0-9]*\)$/\2/p' "$root/include/pelmora.h" |
  paste -sd. -)
case $version in
  *.*.*) echo "$version" ;;
  *) echo "no PELMORA_VERSION_MAJOR, _MINOR and _PATCH lines in $root/include/pelmora.h" >&2; exit 1 ;;
esac
