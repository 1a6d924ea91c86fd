#!/bin/sh
# CHANGELOG.md and debian/changelog in step with the library: the newest
# section of each names the library's version (scripts/version.sh), and
# every release of debian/changelog has its section in CHANGELOG.md.
set -eu
cd "$(dirname "$0")/.."
library=$(sh scripts/version.sh .)
# Debian versions: "pelmora (VERSION) ..." lines, newest first; a Debian
# revision (-N) or a native re-upload (+N) is the same upstream release.
debian=$(sed -n 's/^pelmora (\([^)]*\)).*/\1/p' debian/changelog | sed 's/[-+~].*//')
changes=$(sed -n 's/^## \([0-9][0-9.]*\)\( .*\)\{0,1\}$/\1/p' CHANGELOG.md)
status=0
newest_debian=$(echo "$debian" | head -n 1)
newest_changes=$(echo "$changes" | head -n 1)
if [ "$newest_debian" != "$library" ]; then
  echo "debian/changelog's newest release is ${newest_debian:-none}, the library is $library"; status=1
fi
if [ "$newest_changes" != "$library" ]; then
  echo "CHANGELOG.md's newest section is ${newest_changes:-none}, the library is $library"; status=1
fi
for v in $(echo "$debian" | sort -u); do
  echo "$changes" | grep -qx "$v" || { echo "CHANGELOG.md has no section for $v of debian/changelog"; status=1; }
done
[ $status -eq 0 ] && echo "changelogs in step: $library"
exit $status
