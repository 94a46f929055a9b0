#!/usr/bin/env bash
# Builds the Debian package from build-floor/ (the shipped program, built against Debian 11
# by scripts/floor-build.sh, which this runs first), checks it with lintian, installs it with dpkg on
# this machine and runs the installed program once against a private PulseAudio server: a
# tone played into it must come out of /usr/bin/tolvane-audio-tap, which must end with
# status 0 on SIGTERM after exactly its start lines. The package is removed again at the
# end, so the machine is left as it was. Needs root (CI runs as root) or sudo.
# Usage: scripts/package-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

scripts/floor-build.sh >/dev/null
(cd build-floor && timeout 300 cpack -G DEB >/dev/null)
deb=$(ls build-floor/tolvane-audio-tap_*_"$(dpkg --print-architecture)".deb)
echo "== $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Version\|Installed-Size\):/   \1:/p'

# Clean, pedantic tags included: no tag is overridden or suppressed.
if ! tags=$(lintian --pedantic --fail-on error,warning,info,pedantic "$deb" 2>/dev/null); then
  echo "lintian found problems:"
  echo "$tags"
  exit 1
fi
echo "   lintian: clean"

work=$(mktemp -d /tmp/tolvane-package.XXXXXX)
source scripts/private-pulse.sh
tap_pid=""
cleanup() {
  [ -n "$tap_pid" ] && { kill "$tap_pid" 2>/dev/null || true; wait "$tap_pid" 2>/dev/null || true; }
  private_pulse_stop
  "${sudo[@]}" dpkg --remove tolvane-audio-tap >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"${sudo[@]}" dpkg --install "$deb" >/dev/null
[ -x /usr/bin/tolvane-audio-tap ] || { echo "not installed in /usr/bin"; exit 1; }
# Read from the package itself: a minimal image may tell dpkg to leave manual pages out.
dpkg-deb -x "$deb" "$work/contents"
page=$work/contents/usr/share/man/man1/tolvane-audio-tap.1.gz
MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "EXIT STATUS" || { echo "no manual page, or it does not render"; exit 1; }
echo "   installed: /usr/bin/tolvane-audio-tap; manual page tolvane-audio-tap(1) renders"

private_pulse_start "$work/pulseaudio.log"
sox -n -r 48000 -c 2 -e floating-point -b 32 -t raw "$work/tone.f32" synth 1 sine 1000 gain -6
/usr/bin/tolvane-audio-tap >"$work/out.s16" 2>"$work/err.txt" &
tap_pid=$!
wait_for() {  # up to 20 s for a condition
  for _ in $(seq 1 200); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
wait_for 'grep -q CAPTURING "$work/err.txt"' || { echo "no CAPTURING: $(cat "$work/err.txt")"; exit 1; }
timeout 20 pacat --raw --format=float32le --rate=48000 --channels=2 -d tapsink "$work/tone.f32"
# The tone and a little after it: 1.5 s of output in all past the play.
wait_for '[ "$(stat -c %s "$work/out.s16")" -ge 64000 ]' || { echo "no audio came out"; exit 1; }
kill -TERM "$tap_pid"
status=0
timeout 10 tail --pid="$tap_pid" -f /dev/null || { echo "the program did not end on SIGTERM"; exit 1; }
wait "$tap_pid" || status=$?
tap_pid=""
[ "$status" -eq 0 ] || { echo "exit status $status, not 0"; exit 1; }
expected=$'CAPTURING\nREADY in=48000.0Hz/2ch \xe2\x86\x92 out=16000Hz/1ch/s16le'
other=$'READY in=48000.0Hz/2ch \xe2\x86\x92 out=16000Hz/1ch/s16le\nCAPTURING'
lines=$(cat "$work/err.txt")
[ "$lines" = "$expected" ] || [ "$lines" = "$other" ] || { echo "unexpected status lines: $lines"; exit 1; }
# The tone's level: the loudest second of output holds a -6 dBFS sine (RMS -9 dBFS).
level=$(sox -t raw -r 16000 -e signed -b 16 -c 1 "$work/out.s16" -n stats 2>&1 | awk '/^Pk lev dB/ {print $4}')
awk -v l="$level" 'BEGIN {exit !(l > -6.5 && l < -5.5)}' || { echo "tone peak $level dBFS, not -6"; exit 1; }
echo "   the installed program captured the tone (peak $level dBFS), ended with 0 on SIGTERM"
echo "== package test passed"
