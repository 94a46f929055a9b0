#!/usr/bin/env bash
# Shows that the Mac checks can fail: each mistake below is seeded into a scratch copy of
# the sources, and the check must reject it with the expected diagnostic, while the
# unseeded copy passes. A check that passed them all would prove nothing about a Mac build.
#
#   typecheck_selftest.sh <source root> <target> <deployment target> <oldest SDK> <newest SDK>
#
# For every target: typecheck.sh's mistakes (a wrong selector, a cast without __bridge, a
# global name CoreAudio declares too, a name only the newer SDK declares used unguarded, a
# misspelt SDK guard). For the Apple targets also mac_build_check.sh's: a C++ library API
# newer than the deployment target, and Linux-only calls and flags in a core source.
set -euo pipefail

root=${1:?source root}
target=${2:?target}
deployment=${3:?deployment target}
oldest_sdk=${4:?oldest SDK version}
newest_sdk=${5:?newest SDK version}
typecheck=$root/tests/macos/typecheck.sh
build_check=$root/tests/macos/mac_build_check.sh

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
src=$scratch/src

fresh_copy() {
  rm -rf "$src"
  mkdir -p "$src/tests"
  cp -R "$root/app" "$root/audio" "$root/capture" "$root/protocol" "$root/platform" "$src/"
  cp -R "$root/tests/darwin_shim" "$root/tests/darwin_libc" "$root/tests/macos" "$src/tests/"
}

# expect_failure <what> <diagnostic> <command...>: the command, a check run on the copy,
# must fail and print the diagnostic.
expect_failure() {
  local what=$1 diagnostic=$2 output status=0
  shift 2
  output=$("$@" 2>&1) || status=$?
  if [ "$status" -eq 0 ]; then
    echo "FAILED: the check passed $what"
    exit 1
  fi
  if ! grep -qF -- "$diagnostic" <<<"$output"; then
    echo "FAILED: the check rejected $what, but not with \"$diagnostic\":"
    echo "$output"
    exit 1
  fi
  echo "ok: rejects $what ($diagnostic)"
}

# expect_pass <what> <command...>: shows that a failure above is its seed's or its
# setting's, not the copy's.
expect_pass() {
  local what=$1 output
  shift
  output=$("$@" 2>&1) || { echo "FAILED: $what does not pass:"; echo "$output"; exit 1; }
  echo "ok: passes $what"
}

# seed <file> <text> <replacement>: the replacement must happen, or the seed is stale.
seed() {
  local file=$src/$1
  grep -qF -- "$2" "$file" || { echo "FAILED: the seed's text \"$2\" is no longer in $1"; exit 1; }
  python3 - "$file" "$2" "$3" <<'PY'
import sys
path, text, replacement = sys.argv[1:]
with open(path) as f:
    source = f.read()
with open(path, "w") as f:
    f.write(source.replace(text, replacement, 1))
PY
}

# The files the seeds go into pass unseeded, so each failure below is its seed's.
fresh_copy
seeded_files=(platform/macos/sck_stream.mm platform/macos/dispatch_serial_queue.mm platform/macos/cm_sample_buffer.mm)
for sdk in "$oldest_sdk" "$newest_sdk"; do
  expect_pass "the unseeded copy with SDK $sdk" \
    "$typecheck" "$target" "$deployment" "$sdk" "$src" "${seeded_files[@]/#/$src/}"
done
if [ "$target" != linux ]; then
  for surface in gnu darwin; do
    expect_pass "the unseeded core sources on the $surface surface" \
      "$build_check" "$surface" "$target" "$deployment" "$src" protocol/status_lines.cpp platform/file_handle.cpp
  done
fi

seed platform/macos/sck_stream.mm "sampleHandlerQueue:(__bridge" "queue:(__bridge"
expect_failure "a wrong selector (addStreamOutput:type:queue:error:)" \
  "no visible @interface for 'SCStream' declares the selector 'addStreamOutput:type:queue:error:'" \
  "$typecheck" "$target" "$deployment" "$oldest_sdk" "$src" "$src/platform/macos/sck_stream.mm"

fresh_copy
seed platform/macos/dispatch_serial_queue.mm "(__bridge_retained void*)queue" "(void*)queue"
expect_failure "a cast of an ARC object without __bridge" "requires a bridged cast" \
  "$typecheck" "$target" "$deployment" "$oldest_sdk" "$src" "$src/platform/macos/dispatch_serial_queue.mm"

fresh_copy
seed platform/pcm_buffer.h "struct PcmBufferList {" "struct AudioBufferList {};
struct PcmBufferList {"
# The sample buffer wrapper includes CoreMedia and our sample buffer header together.
expect_failure "a global name of ours that CoreAudio declares" "redefinition of 'AudioBufferList'" \
  "$typecheck" "$target" "$deployment" "$oldest_sdk" "$src" "$src/platform/macos/cm_sample_buffer.mm"

# The microphone output type is the macOS 15 SDK's: unguarded, Xcode 15's SDK cannot
# compile it, while Xcode 16's can.
fresh_copy
seed platform/macos/sck_stream.mm "#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 150000" "#if 1"
expect_failure "a name of the $newest_sdk SDK unguarded, with SDK $oldest_sdk" \
  "use of undeclared identifier 'SCStreamOutputTypeMicrophone'" \
  "$typecheck" "$target" "$deployment" "$oldest_sdk" "$src" "$src/platform/macos/sck_stream.mm"
expect_pass "the same name unguarded with SDK $newest_sdk" \
  "$typecheck" "$target" "$deployment" "$newest_sdk" "$src" "$src/platform/macos/sck_stream.mm"

# A misspelt guard would leave its code out on every SDK without a word.
fresh_copy
seed platform/macos/sck_stream.mm "#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 150000" \
  "#if __MAC_OS_X_VERSION_MAX_ALOWED >= 150000"
expect_failure "a misspelt SDK guard" "'__MAC_OS_X_VERSION_MAX_ALOWED' is not defined" \
  "$typecheck" "$target" "$deployment" "$newest_sdk" "$src" "$src/platform/macos/sck_stream.mm"

[ "$target" != linux ] || exit 0

fresh_copy
expect_failure "macOS 12.3 as the deployment target (capturesAudio is 13.0)" \
  "'setCapturesAudio:' is only available on macOS 13.0 or newer" \
  "$typecheck" "$target" 12.3 "$oldest_sdk" "$src" "$src/platform/macos/sck_stream.mm"

# With the newer SDK the name is declared, and the deployment target still holds it back.
seed platform/macos/sck_stream.mm "if (@available(macOS 15.0, *)) return SCStreamOutputTypeMicrophone;" \
  "return SCStreamOutputTypeMicrophone;"
expect_failure "a macOS 15.0 name outside an @available check, with SDK $newest_sdk" \
  "'SCStreamOutputTypeMicrophone' is only available on macOS 15.0 or newer" \
  "$typecheck" "$target" "$deployment" "$newest_sdk" "$src" "$src/platform/macos/sck_stream.mm"

# The READY line's rate is written by std::to_chars for double, which Apple's C++ library
# has from macOS 13.3 (libc++ 19's markup says 13.4): the deployment target 14.4 passes it
# (above), 13.0 does not.
fresh_copy
expect_failure "std::to_chars for double with macOS 13.0 as the deployment target" \
  "'to_chars' is unavailable: introduced in macOS 13." \
  "$build_check" gnu "$target" 13.0 "$src" protocol/status_lines.cpp

# Linux-only calls and flags in a core source: the Darwin surface refuses each with its own
# diagnostic, while glibc with its GNU extensions (the C++ library check's surface) takes
# them, so the failures are the surface's.
fresh_copy
seed platform/file_handle.cpp "#include <unistd.h>" "#include <unistd.h>
#include <sys/mman.h>
#include <sys/socket.h>
[[maybe_unused]] static int seededMemoryFile() { return memfd_create(\"seed\", 0); }
[[maybe_unused]] static int seededSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }"
expect_pass "the seeded Linux calls on the gnu surface" \
  "$build_check" gnu "$target" "$deployment" "$src" platform/file_handle.cpp
expect_failure "memfd_create in a core source" "use of undeclared identifier 'memfd_create'" \
  "$build_check" darwin "$target" "$deployment" "$src" platform/file_handle.cpp
expect_failure "SOCK_CLOEXEC in a core source" "SOCK_CLOEXEC is Linux's" \
  "$build_check" darwin "$target" "$deployment" "$src" platform/file_handle.cpp
