#!/usr/bin/env bash
# Makes, once, the Debian 11 (bullseye) root that stands for the oldest Linux the program is
# for (glibc 2.31, libpulse 14): the sysroot the shipped program is built against
# (scripts/floor-build.sh) and the system it is then run on (scripts/floor-test.sh), with
# that release's own PulseAudio to run it against. Prints the root's path.
#
#   scripts/debian11-root.sh [DIR]   DIR defaults to .floor/bullseye in this clone (ignored
#                                    by git); a finished root is reused as it is
#
# From the Debian mirror this machine's apt uses, by debootstrap (minbase), then apt inside
# it. libpulse-dev is unpacked without its dependencies: the build needs its headers,
# pkg-config file and link name, not the GLib development stack it pulls in. Needs root.
# Every step has a time limit; a failed or interrupted run leaves no root behind that
# would be taken for a finished one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-$PWD/.floor/bullseye}
# What a finished root holds; a change here makes the next run build the root again.
recipe="bullseye minbase; libc6-dev pulseaudio pulseaudio-utils; libpulse-dev unpacked; relative library links"
stamp=$root/.tolvane-root
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
  echo "$root"
  exit 0
fi

# The first Debian archive (not its security archive) apt is configured with, in either
# format: one-line sources.list or deb822 .sources.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
  grep -v '^[[:space:]]*#' | grep -oE 'https?://[^ ]*/debian/?( |$)' | grep -v security | head -n 1 | tr -d ' ' || true)
mirror=${mirror:-http://deb.debian.org/debian}

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
started=$SECONDS
building=$root.partial
"${sudo[@]}" rm -rf --one-file-system "$building" "$root"
mkdir -p "$(dirname "$root")"
echo "making the Debian 11 root in $root from $mirror" >&2
"${sudo[@]}" timeout 900 debootstrap --variant=minbase bullseye "$building" "$mirror" >"$building.log" 2>&1 || {
  echo "debootstrap failed; its last lines:" >&2
  tail -n 20 "$building.log" >&2
  exit 1
}
# Inside, apt runs in a mount namespace of its own with /proc: nothing stays mounted after.
inside() {
  "${sudo[@]}" timeout 600 unshare --mount --pid --fork --mount-proc="$building/proc" \
    chroot "$building" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
}
inside apt-get install -y -qq --no-install-recommends libc6-dev pulseaudio pulseaudio-utils >>"$building.log" 2>&1 || {
  echo "installing inside the root failed; its last lines:" >&2
  tail -n 20 "$building.log" >&2
  exit 1
}
inside sh -c 'cd /tmp && apt-get download -qq libpulse-dev && dpkg-deb -x libpulse-dev_*.deb / && rm libpulse-dev_*.deb' \
  >>"$building.log" 2>&1 || {
  echo "unpacking libpulse-dev failed; its last lines:" >&2
  tail -n 20 "$building.log" >&2
  exit 1
}
# The libraries' absolute links (the loader's, /lib64/ld-linux-x86-64.so.2) would lead a
# linker that uses the root as its sysroot to this machine's own files: made relative, they
# lead to the same file inside the root and outside of it.
"${sudo[@]}" find "$building/usr/lib" "$building/usr/lib64" -type l -lname '/*' -print0 |
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    "${sudo[@]}" ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$building$target")" "$link"
  done
"${sudo[@]}" rm -rf "$building/var/cache/apt/archives/"*.deb
echo "$recipe" | "${sudo[@]}" tee "$building/.tolvane-root" >/dev/null
"${sudo[@]}" mv "$building" "$root"
rm -f "$building.log"
echo "made the Debian 11 root in $((SECONDS - started)) s" >&2
echo "$root"
