#!/bin/sh
# Entry point for a fresh Debian machine: makes sure make itself is there,
# then runs the Makefile target named (demo, test, test-sanitize, bench,
# test-arm, fuzz, install, ...). Missing packages are installed when run as
# root; otherwise the apt-get line to run is printed.
set -eu
cd "$(dirname "$0")"
PACKAGES="make" sh scripts/ensure-packages.sh
exec make "$@"
