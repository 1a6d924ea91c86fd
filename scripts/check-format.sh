#!/bin/sh
# Checks the C and C++ sources against .clang-format with Debian's
# clang-format: lists each file that it would change with the number of
# lines, and the total; exit 1 when any would change. --fix rewrites them in
# place. Without file arguments, every tracked .c, .cpp and .h file.
#   sh scripts/check-format.sh [--fix] [FILE...]
set -eu
cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = --fix ]; then fix=1; shift; fi
command -v clang-format >/dev/null || { echo "check-format: clang-format missing (package clang-format)" >&2; exit 2; }
[ $# -gt 0 ] || set -- $(git ls-files '*.c' '*.cpp' '*.h')
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM HUP
files=0
lines=0
for f in "$@"; do
  clang-format --style=file "$f" > "$tmp/formatted"
  # Lines of the file that the formatting replaces or removes.
  n=$(diff "$f" "$tmp/formatted" | grep -c '^<' || true)
  [ "$n" -eq 0 ] && continue
  files=$((files + 1))
  lines=$((lines + n))
  echo "$f: $n lines"
  [ $fix -eq 1 ] && cp "$tmp/formatted" "$f"
done
if [ $files -eq 0 ]; then
  echo "check-format: $# files formatted as .clang-format says"
  exit 0
fi
if [ $fix -eq 1 ]; then
  echo "check-format: rewrote $lines lines in $files of $# files"
  exit 0
fi
echo "check-format: $lines lines in $files of $# files differ from .clang-format (sh scripts/check-format.sh --fix)"
exit 1
