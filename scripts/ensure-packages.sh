#!/bin/sh
# Installs the Debian packages named in $PACKAGES that are missing. As root it
# installs them; otherwise it prints the apt-get line to run and fails.
# PELMORA_APT_UPDATED=1 says the package lists were just fetched: each set
# of packages would fetch them again.
set -eu
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$missing" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y$missing" >&2
  exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
[ "${PELMORA_APT_UPDATED:-}" = 1 ] || apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing >/dev/null
