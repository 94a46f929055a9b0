# shellcheck shell=bash
# Sourced by the checks that compile for an Apple target on Linux (typecheck.sh,
# mac_build_check.sh): how clang is told to compile as a Mac build would, as near as glibc's
# headers allow. Defines two functions; bash only.
#
#   apple_toolchain <scratch folder>
#     Finds clang 19 and libc++ 19's headers, and writes into the scratch folder the C++
#     library's configuration with Apple's availability markup switched on. Sets apple_clang.
#     Returns 1, saying what is missing and where it comes from, when something is.
#   apple_flags <arch> <deployment target> <SDK version> <surface> <source root> <scratch>
#     Sets the array apple_flags: the target (arm64-apple-macosX.Y or x86_64-...), libc++ 19
#     with its availability markup, Apple's C library names that glibc lacks
#     (tests/darwin_libc), our declarations of the Apple frameworks (tests/darwin_shim) with
#     the SDK version they stand in for, GoogleTest's headers, and glibc's headers for the
#     architecture, seen through one of two surfaces:
#       gnu     glibc with its GNU extensions, so that only what the C++ library and the
#               frameworks decide can fail (the C++ library availability check);
#       darwin  POSIX and BSD without the GNU extensions, and Linux's headers refused, so
#               that a call Darwin does not have fails too.
#
# libc++ 19 is Debian's libc++-19-dev, unpacked by scripts/install-deps.sh test into
# /opt/tolvane-audio-tap/libc++-19 (TAP_LIBCXX19_ROOT says where else): the package
# conflicts with the libc++ the clang build links, so it is not installed.

apple_toolchain() {
  local scratch=$1 root=${TAP_LIBCXX19_ROOT:-/opt/tolvane-audio-tap/libc++-19}
  apple_libcxx=$root/usr/lib/llvm-19/include/c++/v1
  apple_clang=$(command -v clang++-19 || true)
  if [ -z "$apple_clang" ]; then
    echo "needs clang++-19 (Debian: apt-get install clang-19, or scripts/install-deps.sh test)" >&2
    return 1
  fi
  if [ ! -f "$apple_libcxx/__config_site" ]; then
    echo "needs libc++ 19's headers in $root (scripts/install-deps.sh test unpacks them)" >&2
    return 1
  fi
  # Debian builds libc++ for Linux, where the availability markup means nothing, and
  # switches it off in __config_site; Apple's own build leaves it on. The copy with that
  # line left out comes first on the include path, so <__config> reads it instead.
  mkdir -p "$scratch/libcxx_config"
  grep -v '_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS' "$apple_libcxx/__config_site" \
    >"$scratch/libcxx_config/__config_site"
  # GoogleTest's headers alone, without the rest of /usr/include (the host's C library).
  mkdir -p "$scratch/gtest_include"
  [ -d /usr/include/gtest ] && ln -sfn /usr/include/gtest "$scratch/gtest_include/gtest"
  return 0
}

apple_flags() {
  local arch=$1 deployment=$2 sdk=$3 surface=$4 root=$5 scratch=$6 libc
  if [ "$arch" = arm64 ]; then
    libc=(-isystem /usr/aarch64-linux-gnu/include)
  else
    libc=(-isystem "/usr/include/$(uname -m)-linux-gnu" -isystem /usr/include)
  fi
  # -nostdlibinc: no system folder but the compiler's own (stddef.h, the vector
  # intrinsics); the C and C++ libraries' folders are named one by one. Darwin predefines
  # __nonnull, which glibc's headers use otherwise; __NO_CTYPE keeps glibc's ctype macros,
  # which look inside glibc's locale, off libc++'s calls with Darwin's null C locale.
  # -Werror=unguarded-availability-new: a framework name newer than the deployment target,
  # outside an @available check, fails.
  apple_flags=(-target "$arch-apple-macos$deployment" -nostdinc++ -nostdlibinc
    -isystem "$scratch/libcxx_config" -isystem "$apple_libcxx"
    -isystem "$root/tests/darwin_libc" -isystem "$root/tests/darwin_shim" -isystem "$scratch/gtest_include"
    "${libc[@]}" -U__nonnull -D__NO_CTYPE -DSHIM_SDK_VERSION="$(sdk_number "$sdk")"
    -Werror=unguarded-availability-new)
  case "$surface" in
    gnu) apple_flags+=(-D_GNU_SOURCE) ;;
    # What Darwin's headers show by default is POSIX with the BSD and Darwin extensions;
    # glibc's nearest is the default surface with X/Open's. TAP_DARWIN_SURFACE turns on the
    # refusals in tests/darwin_libc (Linux's own headers and flags).
    darwin) apple_flags+=(-D_DEFAULT_SOURCE -D_XOPEN_SOURCE=700 -DTAP_DARWIN_SURFACE=1) ;;
    *)
      echo "unknown C library surface $surface (gnu or darwin)" >&2
      return 1
      ;;
  esac
}

# 14.4 -> 140400, 15.0 -> 150000: the form of Apple's version macros.
sdk_number() {
  local major=${1%%.*} minor=${1#*.}
  [ "$minor" = "$1" ] && minor=0
  printf '%d%02d00\n' "$major" "${minor%%.*}"
}
