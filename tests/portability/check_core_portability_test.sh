#!/bin/sh
# The two portability checks themselves, on fixtures whose breaks are known: each must
# fail, name exactly those breaks (file and line, or object and name), and let everything
# else pass. The sources are the tree sources_fixture/ (each file says what it does); the
# objects are objects_fixture/ compiled by the build, given as the arguments.
#
#   check_core_portability_test.sh <object file>...
set -u

here=$(cd "$(dirname "$0")" && pwd)
cd "$here" || exit 1
failed=0

# Runs one check; it must exit 1 and print what `expected` holds.
expect() {
  expected=$1
  shift
  printed=$("$@")
  status=$?
  if [ "$status" -ne 1 ]; then
    echo "$*: exited with $status on a fixture with known breaks, not 1"
    failed=1
  fi
  # How many allowed calls the objects make depends on the compiler and its library.
  printf '%s\n' "$printed" | sed 's/allowed calls: [0-9]*/allowed calls: N/' |
    diff -u "$expected" - || failed=1
}

expect sources_fixture_findings.txt sh check_core_sources.sh core_portability.txt sources_fixture
[ $# -gt 0 ] || { echo "no fixture objects given"; exit 1; }
expect objects_fixture_findings.txt sh check_core_calls.sh core_portability.txt "$@"

# Given nothing to look at, neither check may pass.
if sh check_core_calls.sh core_portability.txt 2>/dev/null; then
  echo "the calls check passed with no object files"
  failed=1
fi
if sh check_core_sources.sh core_portability.txt objects_fixture 2>/dev/null; then
  echo "the sources check passed on a tree without the core's folders"
  failed=1
fi
exit "$failed"
