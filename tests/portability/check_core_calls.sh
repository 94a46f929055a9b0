#!/bin/sh
# Holds the core's object files to the calls the rules file allows (core_portability.txt
# beside this script says what is allowed and why). Every name an object leaves undefined
# is one of:
#   - defined by another object given: the core's own code;
#   - a `runtime` name: the C++ library, its runtime or the compiler's support;
#   - a `call` name: a C library or POSIX function Darwin has with the same meaning;
#   - none of these: printed as "object: name: not on the allow-list", and the check fails.
# An allow-list rather than a list of what Linux alone has: a call nobody thought of fails
# here until someone has looked it up for macOS and written down why it may stay.
#
#   check_core_calls.sh <rules file> <object file>...
# An argument may hold several object files separated by ';', as CMake hands over a
# target's objects. Exits 0 when every name is accounted for, 1 otherwise. NM names the nm
# to use (default nm).
set -eu
export LC_ALL=C

rules=${1:?usage: check_core_calls.sh <rules file> <object file>...}
shift
[ -r "$rules" ] || { echo "cannot read the rules file $rules" >&2; exit 1; }
if ! grep -q '^runtime' "$rules" || ! grep -q '^call' "$rules"; then
  echo "no runtime or call entries in $rules" >&2
  exit 1
fi
objects=$(printf '%s\n' "$@" | tr ';' '\n' | sed '/^$/d')
# An empty object list would pass without looking at anything.
[ -n "$objects" ] || { echo "no object files given" >&2; exit 1; }
nm=${NM:-nm}
demangle=$(command -v c++filt || true)

# "object: name type ...", one line a name. -P: the portable format, the name first; -A:
# each line says its object. The paths hold no blanks.
# shellcheck disable=SC2086
defined=$("$nm" -A -P --defined-only $objects) || { echo "$nm could not read the objects" >&2; exit 1; }
# shellcheck disable=SC2086
undefined=$("$nm" -A -P -u $objects) || { echo "$nm could not read the objects" >&2; exit 1; }
# Handed on one line a name: "D name" for a name some object defines, "U object name" for a
# name an object leaves undefined.
{
  printf '%s\n' "$defined" | awk 'NF { print "D", $2 }'
  printf '%s\n' "$undefined" | awk 'NF { sub(/:$/, "", $1); print "U", $1, $2 }'
} | awk -v rulesFile="$rules" -v objects="$(printf '%s\n' "$objects" | wc -l)" -v demangle="$demangle" '
  NR == FNR {
    if ($1 == "runtime") runtime[++runtimes] = $2
    else if ($1 == "call") allowed[$2] = 1
    next
  }
  $1 == "D" { defined[$2] = 1; next }
  $1 == "U" { undefinedCount++; undefinedIn[undefinedCount] = $2; undefinedName[undefinedCount] = $3 }

  function isRuntime(name,   i) {
    for (i = 1; i <= runtimes; i++) if (name ~ runtime[i]) return 1
    return 0
  }
  # glibc checked variants (-D_FORTIFY_SOURCE) stand for the call they check.
  function checkedAs(name) {
    if (name ~ /^__[a-z0-9_]+_chk$/) return substr(name, 3, length(name) - 6)
    return name
  }
  # The object by its target and source path ("tap_core.dir/platform/serial_queue.cpp.o"),
  # the same in every build tree.
  function shown(object) {
    sub(/.*CMakeFiles\//, "", object)
    return object
  }
  function described(name,   command, readable) {
    if (demangle == "" || name !~ /^_Z/) return name
    command = demangle " " name
    command | getline readable
    close(command)
    return readable != "" && readable != name ? name " (" readable ")" : name
  }

  END {
    for (i = 1; i <= undefinedCount; i++) {
      name = undefinedName[i]
      if (name in defined || isRuntime(name)) continue
      if (checkedAs(name) in allowed) { inUse[checkedAs(name)] = 1; continue }
      printf "%s: %s: not on the allow-list\n", shown(undefinedIn[i]), described(name)
      unknown++
    }
    for (call in inUse) used++
    printf "core calls: %d objects, allowed calls: %d, names not allowed: %d (%s)\n",
           objects, used, unknown, rulesFile
    exit (unknown > 0 ? 1 : 0)
  }
' "$rules" -
