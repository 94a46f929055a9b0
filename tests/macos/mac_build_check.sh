#!/usr/bin/env bash
# Compiles, on Linux, every C++ and Objective-C++ source a Mac builds, as a Mac build would
# for one architecture and deployment target (tests/macos/apple_target.sh): clang 19,
# libc++ 19 with Apple's availability markup, Darwin's C library names glibc lacks, our
# declarations of the frameworks. Nothing is linked or run; clang only parses and checks,
# with the build's warnings as errors.
#
#   mac_build_check.sh gnu|darwin <arch> <deployment target> <source root> [file ...]
#
#   gnu     the C++ library availability check: glibc with its GNU extensions, so that a
#           failure is the C++ library's (an API newer than the deployment target: "'X' is
#           unavailable: introduced in macOS N") or a framework's;
#   darwin  the same compile without Linux's extensions, so that a call Darwin lacks
#           (memfd_create, pipe2, accept4, F_GETPIPE_SZ, SOCK_CLOEXEC, <sys/epoll.h>...)
#           fails as well.
#
# With no files: the sources listed by mac_sources() below. The frameworks' declarations
# stand in for the oldest SDK that builds for the deployment target (typecheck.sh checks
# the backend against the newer SDK too). A source in mac_build_known_failures.txt beside
# this script must fail (its errors are printed and the check goes on); one that passes
# fails the check until its line is removed.
set -euo pipefail

surface=${1:?surface: gnu or darwin}
arch=${2:?arch: arm64 or x86_64}
deployment=${3:?deployment target, such as 14.4}
root=${4:?source root}
shift 4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/macos/apple_target.sh
. "$here/apple_target.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
apple_toolchain "$scratch" || exit 1
apple_flags "$arch" "$deployment" "$deployment" "$surface" "$root" "$scratch" || exit 2
# The project's own warnings, as its Mac build sets them (CMakeLists.txt).
flags=("${apple_flags[@]}" -std=c++20 -I "$root" -ferror-limit=0
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror)

# What a Mac builds (CMakeLists.txt and the folders' own): the core, the converter, the
# scripted backend, the macOS backend's .cpp and .mm, and the suites run there. Left out:
# platform/pulse/ (Linux's backend); platform/run_loop.cpp and serial_queue.cpp, whose
# places the Mac build gives to platform/macos/run_loop.mm and dispatch_serial_queue.mm;
# and bench/, whose converter benchmarks are the one part a Mac builds (not checked yet).
mac_sources() {
  (cd "$root" && find app audio capture protocol platform tests/unit tests/process tests/converter \
    tests/support tests/macos tests/fuzz -type f \( -name '*.cpp' -o -name '*.mm' \) \
    ! -path 'platform/pulse/*' ! -path platform/run_loop.cpp ! -path platform/serial_queue.cpp | sort)
}

files=()
if [ $# -eq 0 ]; then
  mapfile -t files < <(mac_sources)
  [ ${#files[@]} -gt 0 ] || { echo "mac_build_check: no sources found under $root" >&2; exit 1; }
else
  for file in "$@"; do files+=("${file#"$root"/}"); done
fi

# GoogleTest's headers are most of a test file's compile. A file that includes them
# itself reads them precompiled, once a run: what it sees is the same, in the same order
# but for its own lines before the include (none defines anything GoogleTest reads).
# Every other file reads every header afresh, so a C++ library header it forgot to include
# (libc++ 19 includes fewer of them from one another than the older libc++) still fails.
uses_gtest() { case "$1" in *.cpp) grep -q '^#include <gtest/gtest.h>' "$root/$1" ;; *) return 1 ;; esac; }
mkdir -p "$scratch/pch"
for file in "${files[@]}"; do
  uses_gtest "$file" || continue
  echo '#include <gtest/gtest.h>' >"$scratch/pch/gtest_prelude.h"
  if ! "$apple_clang" "${flags[@]}" -x c++-header "$scratch/pch/gtest_prelude.h" -o "$scratch/pch/gtest.pch" \
    >"$scratch/pch/log" 2>&1; then
    echo "mac_build_check: GoogleTest's headers do not compile for $arch-apple-macos$deployment:" >&2
    cat "$scratch/pch/log" >&2
    exit 1
  fi
  break
done

# One compile; its diagnostics go to the log beside it, its verdict to the status file.
compile_one() {
  local file=$1 log=$scratch/logs/${1//\//_}.log language=c++ extra=()
  case "$file" in *.mm) language=objective-c++ extra=(-fobjc-arc -fblocks) ;; esac
  uses_gtest "$file" && extra=(-include-pch "$scratch/pch/gtest.pch")
  if (cd "$root" && "$apple_clang" "${flags[@]}" -fsyntax-only "${extra[@]}" -x "$language" "$file") >"$log" 2>&1; then
    echo ok >"$log.status"
  else
    echo failed >"$log.status"
  fi
}
mkdir -p "$scratch/logs"
# A few compiles at once: ctest runs other tests beside this one.
cores=$(getconf _NPROCESSORS_ONLN)
jobs=${TAP_CHECK_JOBS:-$((cores < 4 ? cores : 4))}
running=0
for file in "${files[@]}"; do
  compile_one "$file" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

known_failing() {
  awk -v surface="$surface" -v file="$1" '$1 == surface && $2 == file { found = 1 } END { exit !found }' \
    "$here/mac_build_known_failures.txt"
}

failed=0
passed=0
for file in "${files[@]}"; do
  log=$scratch/logs/${file//\//_}.log
  status=$(cat "$log.status")
  if known_failing "$file"; then
    if [ "$status" = ok ]; then
      echo "FAILED  $file passes now: remove its line from tests/macos/mac_build_known_failures.txt"
      failed=1
    else
      echo "KNOWN   $file fails, as mac_build_known_failures.txt says:"
      grep -E 'error:' "$log" | sed 's/^/          /'
    fi
  elif [ "$status" = ok ]; then
    passed=$((passed + 1))
  else
    echo "FAILED  $file"
    sed 's/^/          /' "$log"
    failed=1
  fi
done
echo "$passed of ${#files[@]} sources pass for $arch-apple-macos$deployment (C library surface: $surface)"
exit $failed
