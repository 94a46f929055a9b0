#!/usr/bin/env bash
# Type-checks the macOS backend (platform/macos/*.mm) on Linux: Objective-C++ under ARC,
# against our own declarations of the Apple names it uses (tests/darwin_shim), for one
# target. Nothing is linked or run; clang only parses and checks.
#
#   typecheck.sh linux|arm64|x86_64 <deployment target> <source root> [file.mm ...]
#
# With no files: every .mm of platform/macos/, plus one file that includes every header of
# the program together with every shim header (so that a global name of ours that an Apple
# header also declares fails here, not on the first Mac build). (The test suites' Darwin
# branches are not checked this way: libc++ for Darwin wants Darwin's locale headers.) The Apple targets check
# availability: a use newer than the deployment target is an error.
# Needs clang++ with libc++'s headers, and for arm64 the arm64 C library headers
# (Debian: clang, libc++-dev, libc6-dev-arm64-cross; scripts/install-deps.sh test).
set -euo pipefail

target=${1:?target: linux, arm64 or x86_64}
deployment=${2:?deployment target, such as 13.0}
root=${3:?source root}
shift 3

clang=$(command -v clang++ || true)
if [ -z "$clang" ]; then
  echo "typecheck: needs clang++ (Debian: apt-get install clang libc++-dev libc6-dev-arm64-cross," \
    "or scripts/install-deps.sh test)" >&2
  exit 1
fi

# libc++'s headers, as the Apple targets need them (Darwin has no libstdc++): where this
# clang looks for them.
libcxx=$("$clang" -stdlib=libc++ -x c++ -E -v /dev/null 2>&1 | sed -n 's|^ *\(/[^ ]*c++/v1\)$|\1|p' | head -n 1)

common=(-std=c++20 -fsyntax-only -fobjc-arc -fblocks -I "$root" -isystem "$root/tests/darwin_shim"
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror)
case "$target" in
  linux)
    # clang refuses ARC without a runtime that has it; the Apple form of the serial queue
    # is asked for by name, since __APPLE__ is not defined here.
    flags=(-fobjc-runtime=macosx-"$deployment" -DTAP_SERIAL_QUEUE_ON_DISPATCH=1)
    ;;
  arm64 | x86_64)
    if [ -z "$libcxx" ] || [ ! -f "$libcxx/__config" ]; then
      echo "typecheck: libc++'s headers not found (Debian: apt-get install libc++-dev)" >&2
      exit 1
    fi
    if [ "$target" = arm64 ]; then
      libc=(-isystem /usr/aarch64-linux-gnu/include)
      if [ ! -f /usr/aarch64-linux-gnu/include/stdlib.h ]; then
        echo "typecheck: the arm64 C library headers are missing (Debian: apt-get install libc6-dev-arm64-cross)" >&2
        exit 1
      fi
    else
      libc=(-isystem "/usr/include/$(uname -m)-linux-gnu" -isystem /usr/include)
    fi
    # Darwin predefines __nonnull, which glibc's headers use otherwise; _GNU_SOURCE shows
    # the POSIX calls glibc hides without it. -Werror=unguarded-availability-new: a use
    # newer than the deployment target, outside an @available check, fails.
    flags=(-target "$target-apple-macos$deployment" -nostdlibinc -isystem "$libcxx" "${libc[@]}"
      -U__nonnull -D_GNU_SOURCE -Werror=unguarded-availability-new)
    ;;
  *)
    echo "typecheck: unknown target $target" >&2
    exit 2
    ;;
esac

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  # Every header of the program (the sound-server backend's aside: it includes libpulse)
  # after every shim header, in one file, written afresh each run so a new header is in it.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  together=$scratch/headers_with_apple_names.mm
  {
    echo "// Every Apple name the backend uses, then every header of ours: a clash fails here."
    (cd "$root/tests/darwin_shim" && find . -name '*.h' ! -name 'shim_base.h' | sort | sed 's|^\./\(.*\)$|#include <\1>|')
    (cd "$root" && find app audio capture protocol platform -name '*.h' ! -path 'platform/pulse/*' | sort |
      sed 's|^\(.*\)$|#include "\1"|')
  } >"$together"
  files=("$root"/platform/macos/*.mm "$together")
fi

failed=0
for file in "${files[@]}"; do
  if "$clang" "${flags[@]}" "${common[@]}" -x objective-c++ "$file"; then
    echo "ok      $target macOS $deployment  ${file#"$root"/}"
  else
    echo "FAILED  $target macOS $deployment  ${file#"$root"/}"
    failed=1
  fi
done
exit $failed
