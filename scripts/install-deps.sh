#!/usr/bin/env bash
# Installs the Debian 12 packages that running (`run`) or testing (`test`, the default) the
# program needs, or drawing its documentation's pictures (`docs`). Does nothing when they are
# all there already, so it is cheap to run first.
set -euo pipefail

# Building and running against a sound server; the private server and the speech sample of
# the demo come from pulseaudio, sox and espeak-ng; the example host the demo runs the
# capture through (and its test) needs Node.js, Debian's own.
packages=(cmake g++ make pkg-config libgtest-dev libpulse-dev pulseaudio pulseaudio-utils sox espeak-ng nodejs)
if [ "${1:-test}" = test ]; then
  # The tests also run every real-server case against PipeWire's pulse server; soxr and
  # speexdsp are the converter benchmark's peers only, never linked into the program; the
  # audio path's fuzzer needs clang and its libFuzzer runtime; the package test builds,
  # checks and installs a .deb and reads its manual page; libc++ is for the clang build on
  # that C++ library (GoogleTest's sources come with libgtest-dev).
  # The arm64 build is cross-compiled and its tests run under user-mode emulation.
  packages+=(libbenchmark-dev pipewire pipewire-pulse wireplumber dbus libsoxr-dev libspeexdsp-dev
    clang libclang-rt-14-dev libc++-dev libc++abi-dev dpkg-dev lintian man-db g++-aarch64-linux-gnu qemu-user)
fi

# The Node package's tests install its type checker with npm. Debian's nodejs leaves npm to
# a package of its own; a Node.js from elsewhere brings it along (and conflicts with that
# package), so it is asked for only when there is no npm at all.
if [ "${1:-test}" = test ] && ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

# The converter's picture in the docs is drawn by gnuplot (scripts/plot-converter-response.sh).
if [ "${1:-test}" = docs ]; then
  packages+=(gnuplot-nox)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
