#!/usr/bin/env bash
# Checks that a Linux program asks its shared libraries for nothing newer than the oldest
# distributions it is for (Debian 11, Ubuntu 20.04), from the versions its dynamic symbols
# name (objdump -T):
#   GLIBC_     at most 2.31
#   GLIBCXX_   at most 3.4.28, CXXABI_ at most 1.3.12 (GCC 10's libstdc++; the shipped program
#              links its C++ library in and needs neither)
#   GCC_       at most 7.0.0 (GCC 10's libgcc_s, the newest version it defines)
#   PULSE_0    every function in libpulse 13's (tests/floor/libpulse-13.symbols): libpulse
#              gives all its functions one version, so each name is looked up
# and no other library version, nor (past the compiler's own hooks) a name with no
# version at all. Prints the newest of each; fails naming every
# symbol past the floor.
# Usage: scripts/floor-check.sh PROGRAM
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/floor-check.sh PROGRAM" >&2; exit 2; }
program=$1
pulse_names=$(dirname "$0")/../tests/floor/libpulse-13.symbols
[ -r "$program" ] || { echo "floor-check: no program $program" >&2; exit 2; }

# One "VERSION NAME" line per versioned dynamic symbol; the version may stand in parentheses.
symbols=$(objdump -T "$program" | sed -nE 's/.*[ (]([A-Z][A-Z0-9]*_[0-9][0-9.]*)\)? +([^ ]+)$/\1 \2/p' | sort -u)
[ -n "$symbols" ] || { echo "floor-check: $program has no versioned dynamic symbols" >&2; exit 2; }

# True when version $1 is at most $2 (dotted numbers).
at_most() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$2" ]; }

offenders=()
newest=()
check_family() {  # PREFIX LIMIT: every PREFIX version at most LIMIT
  local prefix=$1 limit=$2 top="" version name
  while read -r version name; do
    version=${version#"$prefix"}
    if ! at_most "$version" "$limit"; then offenders+=("$name needs $prefix$version (the floor: $prefix$limit)"); fi
    if [ -z "$top" ] || ! at_most "$version" "$top"; then top=$version; fi
  done < <(grep "^${prefix}[0-9]" <<<"$symbols" || true)
  newest+=("${prefix}${top:-(none)}")
}
check_family GLIBC_ 2.31
check_family GLIBCXX_ 3.4.28
check_family CXXABI_ 1.3.12
check_family GCC_ 7.0.0

pulse_count=0
while read -r _ name; do
  pulse_count=$((pulse_count + 1))
  grep -qxF "$name" "$pulse_names" || offenders+=("$name is not in libpulse 13")
done < <(grep '^PULSE_0 ' <<<"$symbols" || true)
while read -r version name; do
  offenders+=("$name needs $version, a library version outside the floor's")
done < <(grep -vE '^(GLIBC|GLIBCXX|CXXABI|GCC)_[0-9]|^PULSE_0 ' <<<"$symbols" || true)

# An undefined name with no version binds to whatever the loader finds, or, weak, to
# nothing: allowed only for the compiler's own optional hooks (profiling, transactional
# memory), which every program has and no library here provides.
while read -r name; do
  offenders+=("$name is asked for without a library version")
done < <(objdump -T "$program" | awk '/\*UND\*/ && !/\([A-Za-z][A-Za-z0-9_.]*\)/ { print $NF }' |
  grep -vE '^(_ITM_|_ZGTt|__gmon_start__$)' | sort -u || true)

echo "$program: newest ${newest[*]}; $pulse_count libpulse functions"
if [ ${#offenders[@]} -gt 0 ]; then
  echo "$program needs more than Debian 11 and Ubuntu 20.04 have:" >&2
  printf '  %s\n' "${offenders[@]}" >&2
  exit 1
fi
echo "   within the floor: glibc 2.31, GCC 10's C++ runtime, libpulse 13"
