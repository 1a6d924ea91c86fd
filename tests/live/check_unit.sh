#!/bin/sh
# Checks debian's pelmora-track@.service with systemd-analyze verify (exit 77,
# skipped, without it): no error and no warning. The tool is the one just
# built, since the unit names the installed path.
set -eu
unit=$1 exe=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/bin/pelmora-track|$exe|" "$unit" > "$work/pelmora-track@.service"
grep -q "^ExecStart=$exe --config " "$work/pelmora-track@.service"
if ! systemd-analyze verify --man=no "$work/pelmora-track@.service" > "$work/out.txt" 2>&1 || [ -s "$work/out.txt" ]; then
  cat "$work/out.txt"
  exit 1
fi
echo "unit ok"
