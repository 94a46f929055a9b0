#!/usr/bin/env bash
# Builds and tests tolvane-audio-tap. Installs what it needs on Debian 12.
#
#   scripts/test.sh          the developer's loop: the normal build in build/, incrementally,
#                            then every test that needs no sound server (unit, whole-process,
#                            converter, the backend's parts) and a short real-server smoke
#                            run on PulseAudio (capture, a default-device switch, a killed
#                            server), and the Node package's units and types. A few
#                            minutes once built.
#   scripts/test.sh --full   everything, as CI runs it (.ci/run):
#     build/               normal build, every test (both sound servers included); the
#                          Node package against both servers
#     build-floor/         the shipped program, built against a Debian 11 root
#                          (scripts/floor-build.sh): the Node package packed from it and
#                          installed
#     build-asan/          AddressSanitizer + UndefinedBehaviorSanitizer, every test
#     build-tsan/          ThreadSanitizer, every test but the single-threaded converter's
#     build-clang-libcxx/  Clang with libc++ (the macOS toolchain's C++ library) and
#                          GoogleTest built from source with them: every test that needs
#                          no sound server
#     build-arm64/         cross-built for arm64 (scripts/toolchains/), every test that
#                          needs no sound server run under qemu-aarch64: the NEON converter
#                          path, the whole-process suite, the fuzzer's corpus replayed
#     build-fuzz/          the audio path's fuzzer (clang, libFuzzer, ASan+UBSan): 60 s
#                          from the committed corpus
#   and then the Debian package built from build-floor/: lintian, installed with dpkg, run
#   once; and the shipped program on the oldest Linux it is for: its library versions
#   checked, and a tone captured in the Debian 11 root against that release's PulseAudio.
# Every build treats warnings as errors. Each build directory is configured once and then
# built incrementally, so a second run only compiles what changed.
# On macOS (Xcode's command line tools, CMake and GoogleTest from Homebrew; install-deps.sh
# says what is missing) both forms build the universal program in build/ and run every
# suite there.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=quick
case "${1:-}" in
  "") ;;
  --full) mode=full ;;
  *) echo "usage: scripts/test.sh [--full]" >&2; exit 2 ;;
esac

scripts/install-deps.sh test
jobs=$(getconf _NPROCESSORS_ONLN)
started=$SECONDS

build() {
  local dir=$1
  shift
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAP_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" -- --no-print-directory >/dev/null
}

# The Node package (hosts/node): its units and its type declarations checked by tsc; with
# --full also against real servers with the tap built in build/, and packed with the shipped
# tap (build-floor/), installed into a scratch project and used there.
node_tests() {
  echo "== hosts/node: units and types"
  (cd hosts/node && npm ci --no-audit --no-fund --loglevel=error && npm test --silent && npm run typecheck --silent)
  [ "$1" = full ] || return 0
  echo "== hosts/node: against real servers"
  (cd hosts/node && TOLVANE_TAP="$PWD/../../build/tolvane-audio-tap" npm run test:servers --silent)
  echo "== hosts/node: packed and installed"
  scripts/node-package-test.sh
}

# ctest in `dir` with the given selection; the real-server cases run one at a time (their
# resource lock) beside the rest.
run_tests() {
  local dir=$1
  shift
  echo "== $dir: test $*"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

# On a Mac: the program on ScreenCaptureKit and every suite that needs no sound server
# (unit, whole-process, converter, the backend's rules), both architectures; --full is the
# same there. What only a real capture shows is tests/macos/acceptance.sh, run by a person.
if [ "$(uname -s)" = Darwin ]; then
  build build
  run_tests build
  echo "== the Mac suites passed in $((SECONDS - started)) s (tests/macos/acceptance.sh checks real capture)"
  exit 0
fi

if [ "$mode" = quick ]; then
  build build
  run_tests build -LE pulse
  run_tests build -L smoke
  node_tests quick
  echo "== the quick suites passed in $((SECONDS - started)) s (scripts/test.sh --full runs everything)"
  exit 0
fi

build build
echo "== build-floor: the shipped program, against Debian 11"
floor_started=$SECONDS
scripts/floor-build.sh >/dev/null
echo "== build-floor: built in $((SECONDS - floor_started)) s"
run_tests build
node_tests full
build build-asan -DTAP_SANITIZE=address,undefined
run_tests build-asan
# The converter is single-threaded signal processing: nothing for ThreadSanitizer to see.
build build-tsan -DTAP_SANITIZE=thread
run_tests build-tsan -LE converter
CC=clang CXX=clang++ build build-clang-libcxx -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DTAP_GTEST_FROM_SOURCE=ON
run_tests build-clang-libcxx -LE pulse
arm64_started=$SECONDS
build build-arm64 -DCMAKE_TOOLCHAIN_FILE=scripts/toolchains/aarch64-linux-gnu.cmake -DTAP_WITH_PULSE=OFF \
  -DTAP_GTEST_FROM_SOURCE=ON
run_tests build-arm64
echo "== build-arm64: built and tested under qemu-aarch64 in $((SECONDS - arm64_started)) s"
echo "== build-fuzz: the audio path, fuzzed"
scripts/fuzz.sh 60
echo "== the Debian package"
scripts/package-test.sh
echo "== the shipped program on Debian 11"
scripts/floor-test.sh build-floor/tolvane-audio-tap
echo "== all suites passed in $((SECONDS - started)) s"
