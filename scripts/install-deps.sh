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
  # Each requirement is checked by what the build really needs, not only that a tool is
  # there: CMake's version, an SDK that has the deployment target, and a GoogleTest with
  # this Mac's own architecture (the tests are built for that one; Homebrew's has no other).
  missing=()
  # "at_least A B": version A is B or later (numeric, dot-separated).
  at_least() { [ "$(printf '%s\n%s\n' "$2" "$1" | sort -t. -k1,1n -k2,2n -k3,3n | head -n 1)" = "$2" ]; }
  if ! xcode-select -p >/dev/null 2>&1; then
    missing+=("the Xcode command line tools: xcode-select --install")
  else
    sdk=$(xcrun --sdk macosx --show-sdk-version 2>/dev/null || echo 0)
    at_least "$sdk" 14.4 ||
      missing+=("a macOS SDK of 14.4 or later (this one: $sdk): Xcode 15.3 or later, or its command line tools")
  fi
  if ! command -v cmake >/dev/null 2>&1; then
    missing+=("CMake 3.25 or later: brew install cmake (https://brew.sh), or the installer from cmake.org")
  else
    cmake_version=$(cmake --version | sed -n 's/^cmake version \([0-9.]*\).*/\1/p')
    at_least "$cmake_version" 3.25 || missing+=("CMake 3.25 or later (this one: $cmake_version): brew upgrade cmake")
  fi
  # GoogleTest for `run` as well: the build configures the tests with the program.
  gtest=""
  for prefix in /opt/homebrew /usr/local; do
    [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] && gtest=$prefix/lib/libgtest.a && break
  done
  if [ -z "$gtest" ]; then
    missing+=("GoogleTest: brew install googletest")
  elif [ -f "$gtest" ] && ! lipo -archs "$gtest" 2>/dev/null | tr ' ' '\n' | grep -qx "$(uname -m)"; then
    missing+=("GoogleTest for $(uname -m) ($gtest has: $(lipo -archs "$gtest" 2>/dev/null)): brew reinstall googletest")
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
    libc6-dev-arm64-cross llvm shellcheck libfaketime clang-19 debootstrap debian-archive-keyring util-linux
    binutils)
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

# The Mac build checks compile for Apple targets against libc++ 19's headers with Apple's
# availability markup (tests/macos/apple_target.sh). Its package conflicts with the libc++
# (14) the clang build links, so its files are unpacked beside the system, not installed.
libcxx19=/opt/tolvane-audio-tap/libc++-19
unpack_libcxx19() {
  [ "${1:-test}" = test ] || return 0
  [ -f "$libcxx19/usr/lib/llvm-19/include/c++/v1/__config_site" ] && return 0
  local download
  download=$(mktemp -d)
  echo "unpacking libc++-19-dev's headers into $libcxx19"
  (cd "$download" && apt-get download -qq libc++-19-dev libc++abi-19-dev 2>/dev/null) ||
    { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      (cd "$download" && apt-get download -qq libc++-19-dev libc++abi-19-dev 2>/dev/null); }
  "${sudo[@]}" mkdir -p "$libcxx19"
  for deb in "$download"/*.deb; do "${sudo[@]}" dpkg -x "$deb" "$libcxx19"; done
  rm -rf "$download"
}

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  unpack_libcxx19 "${1:-test}"
  exit 0
fi

echo "installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
unpack_libcxx19 "${1:-test}"
