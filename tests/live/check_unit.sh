#!/bin/sh
# Checks debian's pelmora-track@.service with systemd-analyze verify (exit 77,
# skipped, without it): no error and no warning, also with the MQTT password
# credential its comments tell to add. A bad configuration (exit 2) is not
# restarted, and the stop timeout is 10 s over the tool's default
# --mqtt-flush-timeout (the stop takes up to 3 s more than the flush). The tool is the one just built, since the unit names
# the installed path.
set -eu
unit=$1 exe=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }
sed "s|/usr/bin/pelmora-track|$exe|" "$unit" > "$work/pelmora-track@.service"
grep -q "^ExecStart=$exe --config " "$work/pelmora-track@.service"
verify() {
  if ! systemd-analyze verify --man=no "$1" > "$work/out.txt" 2>&1 || [ -s "$work/out.txt" ]; then
    cat "$work/out.txt"
    exit 1
  fi
}
verify "$work/pelmora-track@.service"
# The documented second credential, as `systemctl edit` would add it.
line=$(sed -n 's/^#   \(LoadCredential=mqtt-password:.*\)$/\1/p' "$unit")
[ -n "$line" ] || fail "the unit does not document the MQTT password credential"
mkdir "$work/with-password"
sed "/^LoadCredential=config:/a $line" "$work/pelmora-track@.service" > "$work/with-password/pelmora-track@.service"
grep -q "^LoadCredential=mqtt-password:" "$work/with-password/pelmora-track@.service"
verify "$work/with-password/pelmora-track@.service"
grep -Eq '^RestartPreventExitStatus=(.* )?2( |$)' "$unit" || fail "exit 2 (bad configuration) is restarted"
stop=$(sed -n 's/^TimeoutStopSec=\([0-9][0-9]*\)$/\1/p' "$unit")
flush=$("$exe" --help | sed -n 's/.*--mqtt-flush-timeout S=\([0-9][0-9]*\) .*/\1/p')
[ -n "$stop" ] && [ -n "$flush" ] || fail "no TimeoutStopSec or no --mqtt-flush-timeout default"
[ "$stop" -ge $((flush + 10)) ] || fail "TimeoutStopSec=$stop is less than 10 s over the flush's $flush s"
echo "unit ok"
