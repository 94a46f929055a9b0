#!/usr/bin/env bash
# Installs what it needs, then builds and passes the whole test suite three ways:
#   build/        normal build, every test (scripted platform, converter, real sound servers)
#   build-asan/   AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   build-tsan/   ThreadSanitizer, every test but the single-threaded converter's, the real-server
#                 backend's threads included
#   build-fuzz/   the audio path's fuzzer (clang, libFuzzer, ASan+UBSan): 60 s from the
#                 committed corpus
# and then the Debian package built from build/: lintian, installed with dpkg, run once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

jobs=$(nproc)

build_and_test() {
  local dir=$1 excluded=$2
  shift 2
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" -- --no-print-directory >/dev/null
  echo "== $dir: test"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${excluded:+-LE "$excluded"})
}

build_and_test build ""
build_and_test build-asan "" -DTAP_SANITIZE=address,undefined
# The converter is single-threaded signal processing: nothing for ThreadSanitizer to see.
build_and_test build-tsan converter -DTAP_SANITIZE=thread
echo "== build-fuzz: the audio path, fuzzed"
scripts/fuzz.sh 60
echo "== the Debian package"
scripts/package-test.sh
echo "== all suites passed"
