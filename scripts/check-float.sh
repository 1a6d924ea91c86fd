#!/bin/sh
# Checks that the tracker stays integer on the FPU-less target: from the
# disassembly of the target build of libpelmora.so, lists every function that
# calls a soft-float helper of libgcc and fails unless they are exactly the
# velocity gain at creation and the blob area of extraction. Any hardware
# float instruction fails as well.
#
#   scripts/check-float.sh [BUILD_DIR | LIBRARY]    (default build-arm)
#
# OBJDUMP overrides the disassembler (default arm-linux-gnueabi-objdump).
set -eu

target=${1:-build-arm}
if [ -d "$target" ]; then
  lib=$target/libpelmora.so
else
  lib=$target
fi
OBJDUMP=${OBJDUMP:-arm-linux-gnueabi-objdump}

if [ ! -f "$lib" ]; then
  echo "check-float: $lib not found (build the target first)" >&2
  exit 2
fi
command -v "$OBJDUMP" >/dev/null 2>&1 || { echo "check-float: $OBJDUMP not found" >&2; exit 2; }

dis=$(mktemp)
trap 'rm -f "$dis" "$dis.calls" "$dis.funcs" "$dis.edges"' EXIT
: >"$dis.edges"
"$OBJDUMP" -d -C --no-show-raw-insn "$lib" >"$dis"

# One line per (caller, helper) pair: "caller<TAB>helper". Callers whose names
# start with "__" are the runtime's own helpers calling each other.
awk -F '\t' '
  function helper(s) {
    return s ~ /^__aeabi_c?[fd][a-z0-9]*$/ || s ~ /^__aeabi_[a-z]*2[a-z]*$/ ||
           s ~ /^__(add|sub|mul|div|neg|pow)[sd]f[23]$/ ||
           s ~ /^__float(un)?[sdt]i[sd]f$/ || s ~ /^__fix(uns)?[sd]f[sdt]i$/ ||
           s ~ /^__(extendsfdf2|truncdfsf2)$/ ||
           s ~ /^__(eq|ne|lt|le|gt|ge|unord|cmp)[sd]f2$/
  }
  /^[0-9a-f]+ <.*>:$/ {
    fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn)
    print fn > FUNCS
    next
  }
  fn != "" && fn !~ /^__/ && fn !~ /@plt$/ && NF >= 3 {
    op = $2; gsub(/ /, "", op)
    if (op ~ /^v[a-z]/) { print fn "\t(hardware float: " op ")"; next }
    if (op !~ /^b/) next
    if (match($3, /<[^>]*>/) == 0) next
    t = substr($3, RSTART + 1, RLENGTH - 2)
    sub(/\+0x[0-9a-f]+$/, "", t); sub(/@plt$/, "", t)
    if (helper(t)) print fn "\t" t
    else print fn "\t" t > EDGES
  }
' FUNCS="$dis.funcs" EDGES="$dis.edges" "$dis" | sort -u >"$dis.calls"

echo "check-float: functions of $(basename "$lib") that call soft-float helpers:"
if [ -s "$dis.calls" ]; then
  awk -F '\t' '
    $1 != prev { if (prev != "") print line; prev = $1; line = "  " $1 ":" }
    { line = line " " $2 }
    END { if (prev != "") print line }
  ' "$dis.calls"
else
  echo "  (none)"
fi

# The two float computations and where they may live: the gain in
# pelmora_create or a gain helper; the area in blob extraction or an area
# helper. Each counts as found only when its entry point does the float work
# itself or calls such a helper. A library that does not define the entry
# point yet has no float code for it, which is only a note.
awk -F '\t' '
  function base(s) {
    gsub(/\(anonymous namespace\)::/, "", s)
    sub(/\(.*/, "", s); sub(/ \[clone .*/, "", s); sub(/\..*/, "", s); sub(/^.*::/, "", s)
    return s
  }
  FILENAME == FUNCS { defined[base($0)] = 1; next }
  FILENAME == EDGES { calls[base($1) SUBSEP base($2)] = 1; next }
  {
    b = base($1)
    floaty[b] = 1
    if ($2 ~ /^\(hardware/) bad[$1] = "uses hardware float instructions on a target without an FPU"
    if (b == "pelmora_create" || b ~ /gain/) gainfn[b] = 1
    else if (b == "extract_blobs" || b ~ /area/) areafn[b] = 1
    else if (!($1 in bad)) bad[$1] = "does float arithmetic; only the gain at creation and the blob area may"
  }
  function found(entry, role,   f) {
    for (f in role) if (f == entry || ((entry SUBSEP f) in calls)) return 1
    return 0
  }
  END {
    status = 0
    for (f in bad) { print "check-float: FAIL: " f " " bad[f] > "/dev/stderr"; status = 1 }
    if (!("pelmora_create" in defined)) print "check-float: note: pelmora_create is not in the library yet"
    else if (!found("pelmora_create", gainfn)) { print "check-float: FAIL: pelmora_create computes no velocity gain in float" > "/dev/stderr"; status = 1 }
    if (!("extract_blobs" in defined)) print "check-float: note: extract_blobs is not in the library yet"
    else if (!found("extract_blobs", areafn)) { print "check-float: FAIL: extract_blobs computes no blob area in float" > "/dev/stderr"; status = 1 }
    if (status == 0) print "check-float: OK"
    exit status
  }
' FUNCS="$dis.funcs" EDGES="$dis.edges" "$dis.funcs" "$dis.edges" "$dis.calls"
