# Cross-building for arm64 (AArch64) Linux on an x86-64 Debian machine, and running what was
# built under user-mode emulation: Debian's g++-aarch64-linux-gnu and qemu-user
# (scripts/install-deps.sh installs both). The sound-server backend is left out (configure
# with -DTAP_WITH_PULSE=OFF: there is no arm64 libpulse here), and GoogleTest is built from
# Debian's sources for the target (-DTAP_GTEST_FROM_SOURCE=ON).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries of the target only; programs (the build's own tools) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and GoogleTest's test discovery) run every target program through this. A full
# path: the process suite also starts children through it.
find_program(TAP_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAP_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
