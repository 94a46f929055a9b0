#!/usr/bin/env bash
# Type-checks the macOS backend (platform/macos/*.mm) on Linux: Objective-C++ under ARC,
# against our own declarations of the Apple names it uses (tests/darwin_shim), for one
# target and one SDK. Nothing is linked or run; clang only parses and checks.
#
#   typecheck.sh linux|arm64|x86_64 <deployment target> <SDK version> <source root> [file.mm ...]
#
# With no files: every .mm of platform/macos/, plus one file that includes every header of
# the program together with every shim header (so that a global name of ours that an Apple
# header also declares fails here, not on the first Mac build). The SDK version is the one
# the shim stands in for (14.4: Xcode 15's SDK, the oldest that builds for 14.4; 15.0:
# Xcode 16's): a name only a newer SDK declares must be guarded by
# __MAC_OS_X_VERSION_MAX_ALLOWED, or the older SDK's check fails. The Apple targets compile
# as tests/macos/apple_target.sh says (clang 19, libc++ 19 with Apple's availability markup,
# the C library without Linux's extensions) and check availability: a use newer than the
# deployment target is an error. mac_build_check.sh compiles the rest of what a Mac builds.
# Needs clang++ with libc++'s headers for the Linux target, and for the Apple targets what
# apple_target.sh names (scripts/install-deps.sh test installs both).
set -euo pipefail

target=${1:?target: linux, arm64 or x86_64}
deployment=${2:?deployment target, such as 14.4}
sdk=${3:?SDK version, such as 14.4}
root=${4:?source root}
shift 4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/macos/apple_target.sh
. "$here/apple_target.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# -Wundef: a guard that names a macro nobody defined (a misspelt SDK version macro) fails
# instead of quietly leaving its code out.
common=(-std=c++20 -fsyntax-only -fobjc-arc -fblocks -I "$root" -isystem "$root/tests/darwin_shim"
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Wundef -Werror)
case "$target" in
  linux)
    clang=$(command -v clang++ || true)
    if [ -z "$clang" ]; then
      echo "typecheck: needs clang++ (Debian: apt-get install clang libc++-dev, or scripts/install-deps.sh test)" >&2
      exit 1
    fi
    # clang refuses ARC without a runtime that has it; the Apple form of the serial queue
    # is asked for by name, since __APPLE__ is not defined here.
    flags=(-fobjc-runtime=macosx-"$deployment" -DTAP_SERIAL_QUEUE_ON_DISPATCH=1
      -DSHIM_SDK_VERSION="$(sdk_number "$sdk")")
    ;;
  arm64 | x86_64)
    apple_toolchain "$scratch" || exit 1
    clang=$apple_clang
    apple_flags "$target" "$deployment" "$sdk" darwin "$root" "$scratch"
    flags=("${apple_flags[@]}")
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
    echo "ok      $target macOS $deployment SDK $sdk  ${file#"$root"/}"
  else
    echo "FAILED  $target macOS $deployment SDK $sdk  ${file#"$root"/}"
    failed=1
  fi
done
exit $failed
