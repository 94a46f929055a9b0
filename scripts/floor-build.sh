#!/usr/bin/env bash
# Builds the program that ships on Linux in build-floor/: against the Debian 11 root that
# scripts/debian11-root.sh makes (once, then reused), so that it runs on Debian 11, Ubuntu
# 20.04 and everything newer (scripts/toolchains/debian11-sysroot.cmake says how). The
# Debian package and the Node package are made from it; build/ stays the developer's build,
# for this machine, with every test. Only the program (and its manual page) is built here.
# Needs root (debootstrap) or sudo, the first time. Prints the program's path.
# Usage: scripts/floor-build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(scripts/debian11-root.sh)
# The toolchain file counts only when a build folder is first configured.
configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAP_WERROR=ON -DTAP_FLOOR_ROOT="$root")
if ! grep -q '^TAP_LINUX_FLOOR:BOOL=ON$' build-floor/CMakeCache.txt 2>/dev/null; then
  rm -rf build-floor
  configure+=(-DCMAKE_TOOLCHAIN_FILE=scripts/toolchains/debian11-sysroot.cmake)
fi
timeout 300 cmake -S . -B build-floor "${configure[@]}" >/dev/null
timeout 900 cmake --build build-floor -j "$(getconf _NPROCESSORS_ONLN)" --target tolvane-audio-tap -- --no-print-directory >/dev/null
echo "$PWD/build-floor/tolvane-audio-tap"
