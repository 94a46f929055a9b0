#!/usr/bin/env bash
# The Apple names a Mac will link the backend against, held to a committed list: every .mm
# of platform/macos/ compiled to a Mach-O object for arm64 and x86_64 (against the shim,
# as typecheck.sh does), and the undefined names that belong to Apple's frameworks read
# with llvm-nm. A new framework call, class or constant shows as a difference to review
# (is it in every macOS the program supports?), and the list is what a Mac build must find.
# The shim stands in for the newest SDK (15.0), which declares the most names.
#
#   link_names.sh <source root> <deployment target>
set -euo pipefail
root=${1:?source root}
deployment=${2:?deployment target}
expected=$root/tests/macos/apple_link_names.txt

nm=$(command -v llvm-nm || command -v llvm-nm-14 || true)
if [ -z "$nm" ]; then
  echo "link_names: needs llvm-nm (Debian: apt-get install llvm, or scripts/install-deps.sh test)" >&2
  exit 1
fi
libcxx=$(clang++ -stdlib=libc++ -x c++ -E -v /dev/null 2>&1 | sed -n 's|^ *\(/[^ ]*c++/v1\)$|\1|p' | head -n 1)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in arm64 x86_64; do
  if [ "$target" = arm64 ]; then
    libc=(-isystem /usr/aarch64-linux-gnu/include)
  else
    libc=(-isystem "/usr/include/$(uname -m)-linux-gnu" -isystem /usr/include)
  fi
  for file in "$root"/platform/macos/*.mm; do
    clang++ -target "$target-apple-macos$deployment" -nostdlibinc -isystem "$libcxx" "${libc[@]}" -U__nonnull \
      -D_GNU_SOURCE -x objective-c++ -std=c++20 -c -O2 -fobjc-arc -fblocks -I "$root" \
      -isystem "$root/tests/darwin_shim" -DSHIM_SDK_VERSION=150000 "$file" -o "$scratch/$target-$(basename "$file" .mm).o"
  done
done

# Apple's frameworks' names: Objective-C classes other than the runtime's root, and the C
# names of CoreFoundation, CoreGraphics, CoreMedia, ScreenCaptureKit and dispatch. Each
# architecture on its own must match the list.
failed=0
for target in arm64 x86_64; do
  # shellcheck disable=SC2016 # the $ is the class symbols' own, not the shell's
  "$nm" -u "$scratch/$target"-*.o | grep -E '^_(OBJC_CLASS_\$_[A-Z]|CF|kCF|CG|CM|SC|dispatch_)' | sort -u \
    >"$scratch/$target.txt"
  if diff -u "$expected" "$scratch/$target.txt"; then
    echo "ok: $target links the $(wc -l <"$expected" | tr -d ' ') Apple names listed"
  else
    echo "FAILED: the Apple names $target links differ from $expected (above: - listed, + found)"
    failed=1
  fi
done
exit $failed
