#!/bin/sh
# Searches the core's sources for Linux-only text that no object file shows: a header, a
# flag or a clock, a path under /proc or /sys, a call Darwin has with other arguments. The
# patterns and their reasons are the `source` entries of the rules file
# (core_portability.txt beside this script).
#
# The core is app/, capture/, audio/, protocol/ and platform/ without platform/pulse/.
# Line comments are left out: a comment may well say why a Linux call is not used. So is
# a branch that a Mac never compiles (the rules file lists the conditions understood);
# any other #if is searched, both ways, as a Mac might compile either.
#
#   check_core_sources.sh <rules file> <source tree>
# Prints each match as "file:line: reason: code" and exits 1; exits 0 when none matches.
set -eu
export LC_ALL=C

rules=${1:?usage: check_core_sources.sh <rules file> <source tree>}
root=${2:?usage: check_core_sources.sh <rules file> <source tree>}
[ -r "$rules" ] || { echo "cannot read the rules file $rules" >&2; exit 1; }
grep -q '^source' "$rules" || { echo "no source entries in $rules" >&2; exit 1; }
rules=$(cd "$(dirname "$rules")" && pwd)/$(basename "$rules")
cd "$root"
# Every folder must be there: one that went missing would pass unsearched.
for folder in app capture audio protocol platform; do
  [ -d "$folder" ] || { echo "no $folder/ under $root" >&2; exit 1; }
done
files=$(find app capture audio protocol platform -type f \
          \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.m' -o -name '*.mm' \) \
          ! -path 'platform/pulse/*' | sort)
[ -n "$files" ] || { echo "no sources found under $root" >&2; exit 1; }

# shellcheck disable=SC2086 # the paths hold no blanks or patterns
exec awk '
  NR == FNR {
    if ($1 == "source") {
      patterns++
      pattern[patterns] = $2
      reason[patterns] = $0
      sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, "", reason[patterns])
    }
    next
  }
  FNR == 1 {
    files++
    depth = 0
    skipping = 0
  }

  # The condition of an #if, #ifdef, #ifndef or #elif, blanks removed, in one spelling:
  # "defined(NAME)" or "!defined(NAME)" for a single macro; anything else as written.
  function condition(directive, keyword,   rest) {
    rest = directive
    sub(/^[ \t]*#[ \t]*[a-z]+/, "", rest)
    gsub(/[ \t]/, "", rest)
    if (keyword == "ifdef") return "defined(" rest ")"
    if (keyword == "ifndef") return "!defined(" rest ")"
    if (rest ~ /^!?defined[A-Za-z_][A-Za-z0-9_]*$/) { sub(/defined/, "defined(", rest); rest = rest ")" }
    if (rest ~ /^[A-Za-z_][A-Za-z0-9_]*$/) return "defined(" rest ")"
    return rest
  }
  function notOnMac(c) { return c == "defined(__linux__)" || c == "!defined(__APPLE__)" }
  # Starts the next branch at this depth: skipped when the enclosing code is, when an
  # earlier branch is the one a Mac takes, or when its own condition rules a Mac out.
  function branch(c) {
    skipping = outer[depth] || macTaken[depth] || notOnMac(c)
    if (c == "defined(__APPLE__)") macTaken[depth] = 1
  }

  {
    code = $0
    sub(/\/\/.*/, "", code)
    keyword = ""
    if (code ~ /^[ \t]*#[ \t]*(if|ifdef|ifndef|elif|else|endif)([^a-z]|$)/) {
      keyword = code
      sub(/^[ \t]*#[ \t]*/, "", keyword)
      sub(/[^a-z].*/, "", keyword)
    }
    if (keyword ~ /^if/) {
      depth++
      outer[depth] = skipping
      macTaken[depth] = 0
      branch(condition(code, keyword))
      next
    }
    if (keyword == "elif" && depth > 0) { branch(condition(code, keyword)); next }
    if (keyword == "else" && depth > 0) { branch(""); next }
    if (keyword == "endif" && depth > 0) { skipping = outer[depth]; depth--; next }
    if (skipping) { unsearched++; next }
    for (i = 1; i <= patterns; i++) {
      if (code !~ pattern[i]) continue
      gsub(/^[ \t]+|[ \t]+$/, "", code)
      printf "%s:%d: %s: %s\n", FILENAME, FNR, reason[i], code
      found++
    }
  }
  END {
    printf "core sources: %d files, lines a Mac does not compile: %d, findings: %d\n",
           files, unsearched, found
    exit (found > 0 ? 1 : 0)
  }
' "$rules" $files
