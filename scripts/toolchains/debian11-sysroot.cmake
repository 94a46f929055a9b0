# The shipped Linux program, built on this machine (Debian 12, GCC 12) against a Debian 11
# root (glibc 2.31, libpulse 14.2) made by scripts/debian11-root.sh, so that it runs on the
# oldest distributions an Electron app still supports: Debian 11 and Ubuntu 20.04. The
# compiler and its C++ library (linked in statically) stay this machine's; the C library, the
# sound-server library and their headers are the root's. scripts/floor-build.sh configures
# build-floor/ with this file; only the program and its package are built there.
set(TAP_FLOOR_ROOT ${CMAKE_CURRENT_LIST_DIR}/../../.floor/bullseye CACHE PATH "The Debian 11 root built against")
get_filename_component(TAP_FLOOR_ROOT ${TAP_FLOOR_ROOT} ABSOLUTE)
# The compiler checks CMake makes in scratch projects read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAP_FLOOR_ROOT)
if(NOT EXISTS ${TAP_FLOOR_ROOT}/usr/include/pulse/pulseaudio.h)
  message(FATAL_ERROR "No Debian 11 root with libpulse's headers in ${TAP_FLOOR_ROOT}: scripts/debian11-root.sh makes it")
endif()

set(CMAKE_SYSROOT ${TAP_FLOOR_ROOT})
# Debian's GCC searches its own installation's C library (/usr/lib/x86_64-linux-gnu, by a
# path relative to the compiler) before the sysroot's: -B puts the root's start files and
# libraries first.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${TAP_FLOOR_ROOT}/usr/lib/x86_64-linux-gnu/")
# libpulse's pkg-config file from the root, its paths taken inside the root.
set(ENV{PKG_CONFIG_LIBDIR} ${TAP_FLOOR_ROOT}/usr/lib/x86_64-linux-gnu/pkgconfig:${TAP_FLOOR_ROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TAP_FLOOR_ROOT})
set(TAP_LINUX_FLOOR ON CACHE BOOL "Built against an older C library than the C++ runtime's" FORCE)
