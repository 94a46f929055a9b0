#!/usr/bin/env bash
# Installs the Debian 12 packages that running (`run`) or testing (`test`, the default) the
# program needs, or drawing its documentation's pictures (`docs`). Does nothing when they are
# all there already, so it is cheap to run first.
set -euo pipefail

# On a Mac there is no package list to install from: it says what is missing and where it
# comes from. The compiler, the SDK with ScreenCaptureKit and codesign come with Xcode's
# command line tools; CMake and GoogleTest from Homebrew (or CMake's own installer from
# cmake.org, with its command-line tools put on PATH).
if [ "$(uname -s)" = Darwin ]; then
  missing=()
  xcode-select -p >/dev/null 2>&1 || missing+=("the Xcode command line tools: xcode-select --install")
  command -v cmake >/dev/null 2>&1 ||
    missing+=("CMake 3.25 or later: brew install cmake (https://brew.sh), or the installer from cmake.org")
  # GoogleTest for `run` as well: the build configures the tests with the program.
  if ! { [ -f /opt/homebrew/lib/cmake/GTest/GTestConfig.cmake ] ||
    [ -f /usr/local/lib/cmake/GTest/GTestConfig.cmake ]; }; then
    missing+=("GoogleTest: brew install googletest")
  fi
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "this Mac lacks what the build needs:" >&2
  for thing in "${missing[@]}"; do echo "  - $thing" >&2; done
  exit 1
fi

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
  # The arm64 build is cross-compiled and its tests run under user-mode emulation. The macOS
  # backend is type-checked by clang against libc++'s headers and, for arm64, the arm64 C
  # library's, and its Mach-O objects read by llvm-nm; shellcheck reads the scripts a Mac
  # runs. libfaketime runs a private server's clock fast or slow for the clock-lag benchmark.
  # debootstrap makes the Debian 11 root the shipped program is built against and run in
  # (scripts/debian11-root.sh; its keys come with debian-archive-keyring), util-linux's
  # unshare keeps what runs there in namespaces of its own, binutils' objdump reads the
  # versions a program asks for.
  packages+=(libbenchmark-dev pipewire pipewire-pulse wireplumber dbus libsoxr-dev libspeexdsp-dev
    clang libclang-rt-14-dev libc++-dev libc++abi-dev dpkg-dev lintian man-db g++-aarch64-linux-gnu qemu-user
    libc6-dev-arm64-cross llvm shellcheck libfaketime debootstrap debian-archive-keyring util-linux binutils)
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
