#!/usr/bin/env bash
# Puts the tap into the Node package's bin/ slots (hosts/node/bin/), stripped, and packs the
# package if asked. Run it from anywhere.
#
#   scripts/pack-node-binaries.sh [--pack DIR] [SLOT=BINARY ...]
#
# With no SLOT=BINARY: builds the tap for this machine (on x86-64 Linux the shipped build,
# build-floor/ by scripts/floor-build.sh, which runs on glibc 2.31 and later; elsewhere
# build/, as scripts/test.sh does; or takes TOLVANE_TAP when it names a built one) and
# places it in this machine's slot:
#   Linux x86-64   bin/linux-x64/          strip --strip-all
#   Linux arm64    bin/linux-arm64/        strip --strip-all
#   macOS          bin/darwin-universal/   the universal build (arm64 and x86_64), strip -x
# SLOT=BINARY places a binary built on another machine instead, e.g.
#   linux-arm64=/from/an/arm64/machine/tolvane-audio-tap (stripped here with
#   aarch64-linux-gnu-strip), darwin-universal=/from/a/Mac/tolvane-audio-tap (copied as it
#   is: strip it on the Mac, with this script there, before it is signed; stripping after
#   would break the signature).
# Slots filled before stay, so the binaries of several machines can be gathered one by one.
# --pack DIR then runs `npm pack` into DIR and prints the tarball's path last; its prepack
# step copies packaging/macos/tolvane-audio-tap.entitlements into the package and refuses an
# unstripped binary or one in the wrong slot (hosts/node/tools/).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=$repo/hosts/node/bin
pack_dir=""
placements=()
while [ $# -gt 0 ]; do
  case "$1" in
    --pack) [ $# -ge 2 ] || { echo "--pack needs a folder" >&2; exit 2; }; pack_dir=$2; shift 2 ;;
    *=*) placements+=("$1"); shift ;;
    *) echo "usage: scripts/pack-node-binaries.sh [--pack DIR] [SLOT=BINARY ...]" >&2; exit 2 ;;
  esac
done

# This machine's slot.
case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) own_slot=linux-x64 ;;
  Linux-aarch64) own_slot=linux-arm64 ;;
  Darwin-*) own_slot=darwin-universal ;;
  *) own_slot="" ;;
esac

# The strip command for a slot's binary on this machine; empty when it cannot be stripped here.
strip_for() {
  case "$1" in
    linux-x64) [ "$own_slot" = linux-x64 ] && echo "strip --strip-all" || echo "x86_64-linux-gnu-strip --strip-all" ;;
    linux-arm64) [ "$own_slot" = linux-arm64 ] && echo "strip --strip-all" || echo "aarch64-linux-gnu-strip --strip-all" ;;
    darwin-universal) [ "$own_slot" = darwin-universal ] && echo "strip -x" || echo "" ;;
    *) echo "no such slot: $1 (linux-x64, linux-arm64, darwin-universal)" >&2; exit 2 ;;
  esac
}

place() {
  local slot=$1 binary=$2 strip_command
  strip_command=$(strip_for "$slot")
  [ -x "$binary" ] || { echo "$binary: no executable there" >&2; exit 1; }
  mkdir -p "$bin/$slot"
  local target=$bin/$slot/tolvane-audio-tap
  rm -f "$target"
  if [ -n "$strip_command" ]; then
    command -v "${strip_command%% *}" >/dev/null || { echo "$slot: ${strip_command%% *} is not installed" >&2; exit 1; }
    # Into the slot, the build left as it is; a binary the strip cannot read (one for
    # another machine) leaves the slot empty.
    $strip_command -o "$target" "$binary" || { rm -f "$target"; echo "$slot: $binary is not for this slot" >&2; exit 1; }
  else
    cp "$binary" "$target"
    echo "$slot: copied as it is (strip it where it was built, before signing)"
  fi
  chmod 755 "$target"
  echo "$slot: $(stat -c %s "$binary" 2>/dev/null || stat -f %z "$binary") bytes built," \
    "$(stat -c %s "$target" 2>/dev/null || stat -f %z "$target") bytes in bin/$slot/"
}

if [ ${#placements[@]} -eq 0 ]; then
  [ -n "$own_slot" ] || { echo "no slot of the package is for $(uname -s)-$(uname -m)" >&2; exit 1; }
  if [ -n "${TOLVANE_TAP:-}" ]; then
    tap=$TOLVANE_TAP
  elif [ "$own_slot" = linux-x64 ]; then
    # The build every Linux user can run: against Debian 11's C library and libpulse.
    tap=$("$repo/scripts/floor-build.sh" | tail -n 1)
  else
    # The build of scripts/test.sh; on a Mac it is universal by default (CMakeLists.txt).
    cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAP_WERROR=ON >/dev/null
    cmake --build "$repo/build" -j "$(getconf _NPROCESSORS_ONLN)" --target tolvane-audio-tap >/dev/null
    tap=$repo/build/tolvane-audio-tap
  fi
  placements=("$own_slot=$tap")
fi
for placement in "${placements[@]}"; do
  place "${placement%%=*}" "$(cd "$(dirname "${placement#*=}")" && pwd)/$(basename "${placement#*=}")"
done

if [ -n "$pack_dir" ]; then
  mkdir -p "$pack_dir"
  pack_dir=$(cd "$pack_dir" && pwd)
  tarball=$(cd "$repo/hosts/node" && npm pack --silent --pack-destination "$pack_dir" | tail -n 1)
  echo "$pack_dir/$tarball"
fi
