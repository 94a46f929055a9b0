#!/usr/bin/env bash
# Shows that the type check can fail: each mistake below is seeded into a scratch copy of
# the sources, and the check must reject it with the expected diagnostic, while the
# unseeded copy passes. A check that passed them all would prove nothing about the backend.
#
#   typecheck_selftest.sh <source root> <target> <deployment target>
set -euo pipefail

root=${1:?source root}
target=${2:?target}
deployment=${3:?deployment target}
check=$root/tests/macos/typecheck.sh

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fresh_copy() {
  rm -rf "$scratch/src"
  mkdir -p "$scratch/src/tests"
  cp -R "$root/app" "$root/audio" "$root/capture" "$root/protocol" "$root/platform" "$scratch/src/"
  cp -R "$root/tests/darwin_shim" "$root/tests/macos" "$scratch/src/tests/"
}

# expect_failure <what> <diagnostic> <file to check, under the copy>
expect_failure() {
  local what=$1 diagnostic=$2 file=$3 output status=0
  output=$("$check" "$target" "$deployment" "$scratch/src" "$scratch/src/$file" 2>&1) || status=$?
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

# seed <file> <text> <replacement>: the replacement must happen, or the seed is stale.
seed() {
  local file=$scratch/src/$1
  grep -qF -- "$2" "$file" || { echo "FAILED: the seed's text \"$2\" is no longer in $1"; exit 1; }
  local text=$2 replacement=$3
  python3 - "$file" "$text" "$replacement" <<'PY'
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
"$check" "$target" "$deployment" "$scratch/src" "${seeded_files[@]/#/$scratch/src/}" >/dev/null ||
  { echo "FAILED: the unseeded copy does not pass"; exit 1; }
echo "ok: the unseeded copy passes"

seed platform/macos/sck_stream.mm "sampleHandlerQueue:(__bridge" "queue:(__bridge"
expect_failure "a wrong selector (addStreamOutput:type:queue:error:)" \
  "no visible @interface for 'SCStream' declares the selector 'addStreamOutput:type:queue:error:'" \
  platform/macos/sck_stream.mm

fresh_copy
seed platform/macos/dispatch_serial_queue.mm "(__bridge_retained void*)queue" "(void*)queue"
expect_failure "a cast of an ARC object without __bridge" "requires a bridged cast" \
  platform/macos/dispatch_serial_queue.mm

fresh_copy
seed platform/pcm_buffer.h "struct PcmBufferList {" "struct AudioBufferList {};
struct PcmBufferList {"
# The sample buffer wrapper includes CoreMedia and our sample buffer header together.
expect_failure "a global name of ours that CoreAudio declares" "redefinition of 'AudioBufferList'" \
  platform/macos/cm_sample_buffer.mm

if [ "$target" != linux ]; then
  fresh_copy
  output=$("$check" "$target" 12.3 "$scratch/src" "$scratch/src/platform/macos/sck_stream.mm" 2>&1) && {
    echo "FAILED: macOS 12.3 passed, though the audio properties are 13.0"
    exit 1
  }
  grep -qF "'setCapturesAudio:' is only available on macOS 13.0 or newer" <<<"$output" ||
    { echo "FAILED: macOS 12.3 failed otherwise:"; echo "$output"; exit 1; }
  echo "ok: rejects macOS 12.3 as the deployment target (capturesAudio is 13.0)"
fi
