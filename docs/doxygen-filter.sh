#!/bin/sh
# Doxygen input filter for the public headers: every comment that starts a
# line becomes a documentation comment holding its text verbatim, so that the
# hand-made layout (lists, aligned columns) stays as written; the head
# comment documents the file. Lines are neither added nor removed.
exec awk '
  BEGIN { first = 1 }
  /^[ \t]*\/\*/ && !/^[ \t]*\/\*\*/ {
    name = FILENAME; sub(/.*\//, "", name)
    sub(/\/\* ?/, first ? "/** \\file " name " \\verbatim " : "/** \\verbatim ")
    first = 0
    open = 1
  }
  # Inside a comment: the leading " * " of each line goes, the rest of the
  # layout stays.
  open && !/\/\*\*/ { sub(/^[ \t]*\* ?/, "") }
  open && /\*\// { sub(/\*\//, "\\endverbatim */"); open = 0 }
  { print }
' "$1"
