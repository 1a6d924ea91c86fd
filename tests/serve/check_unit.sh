#!/bin/sh
# Checks debian's pelmora-serve.service with systemd-analyze verify (exit 77,
# skipped, without it): no error and no warning, the service just built in
# place of the installed path, and a bad configuration (exit 2) not restarted.
set -eu
unit=$1 exe=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }
sed "s|/usr/bin/pelmora-serve|$exe|" "$unit" > "$work/pelmora-serve.service"
grep -q "^ExecStart=$exe --config %d/config$" "$work/pelmora-serve.service" || fail "ExecStart is not the service's"
if ! systemd-analyze verify --man=no "$work/pelmora-serve.service" > "$work/out.txt" 2>&1 || [ -s "$work/out.txt" ]; then
  cat "$work/out.txt"
  exit 1
fi
grep -Eq '^RestartPreventExitStatus=(.* )?2( |$)' "$unit" || fail "exit 2 (bad configuration) is restarted"
echo "unit ok"
