#!/usr/bin/env bash
# The shipped Linux program on the oldest distributions it is for (Debian 11, Ubuntu 20.04):
#   1. the symbol check (scripts/floor-check.sh) fails, naming the offender, on programs
#      built here the ordinary way that each need one thing too new: arc4random (glibc
#      2.36), GCC 12's shared libstdc++ (std::to_chars for double), a libpulse 15
#      function, a weak name with no version;
#   2. the program passes it;
#   3. it runs in the Debian 11 root (scripts/debian11-root.sh, reused once made) against
#      that release's own PulseAudio 14, started privately inside as the tests do here: a
#      1 kHz tone at -6 dBFS played into its null sink must come out on the program's
#      stdout at that level and frequency (tests/floor/tone_analysis.sh, itself checked on
#      known signals first), and the program must end with status 0 on SIGTERM after
#      exactly its start lines.
# Every step has a time limit. Needs root (or sudo) for the root's chroot.
# Usage: scripts/floor-test.sh [PROGRAM]   (default: build-floor/, built by floor-build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
if [ $# -ge 1 ]; then program=$1; else program=$(scripts/floor-build.sh); fi
root=$(scripts/debian11-root.sh)
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
scratch=$(mktemp -d /tmp/tolvane-floor.XXXXXX)
inside=""
cleanup() {
  rm -rf "$scratch"
  [ -z "$inside" ] || "${sudo[@]}" rm -rf "$inside"
}
trap cleanup EXIT
fail() { echo "floor test: $*" >&2; exit 1; }

echo "-- the measuring helper on known signals"
analysis=tests/floor/tone_analysis.sh
known() {  # SOX-SYNTH-ARGUMENTS... -- EXPECTED-CHECK (awk on $1 rms, $2 peak, $3 Hz, $4 share)
  local synth=() expect
  while [ "$1" != -- ]; do synth+=("$1"); shift; done
  expect=$2
  sox -n -r 16000 -c 1 -b 16 -e signed -t raw "$scratch/known.s16" "${synth[@]}"
  local got
  got=$(timeout 30 "$analysis" "$scratch/known.s16" 16000)
  awk "{ exit !($expect) }" <<<"$got" || fail "tone analysis of '${synth[*]}' gave '$got'"
}
# shellcheck disable=SC2016 # the conditions are awk's, on its fields
known synth 1 sine 1000 gain -6 pad 0.5 0.5 -- '$1 > -9.1 && $1 < -8.9 && $2 > -6.1 && $2 < -5.9 && $3 > 999.5 && $3 < 1000.5 && $4 > 0.999'
# shellcheck disable=SC2016
known synth 1 sine 700 gain -20 -- '$1 > -23.1 && $1 < -22.9 && $3 > 699.5 && $3 < 700.5 && $4 > 0.999'
# shellcheck disable=SC2016
known synth 1 whitenoise gain -12 -- '$4 < 0.05'
# shellcheck disable=SC2016
known trim 0 1 -- '$1 == "silent"'

echo "-- the check fails on programs that need too much, naming what"
seeded() {  # NAME EXPECTED-OFFENDER COMPILER-ARGUMENTS...: the check must fail on it, naming it
  local name=$1 offender=$2
  shift 2
  timeout 120 g++ -std=c++20 -O2 -o "$scratch/$name" "$@" || fail "the seeded program $name did not build"
  if timeout 30 scripts/floor-check.sh "$scratch/$name" >"$scratch/$name.out" 2>&1; then
    fail "the check passed $name, which needs $offender"
  fi
  grep -qF "$offender" "$scratch/$name.out" || fail "the check failed $name without naming $offender: $(cat "$scratch/$name.out")"
  echo "   $name: failed, naming '$offender'"
}
cat >"$scratch/random.cpp" <<'EOF'
#include <cstdlib>
int main() { return static_cast<int>(arc4random() & 1u); }
EOF
seeded new-glibc "arc4random needs GLIBC_2.36" "$scratch/random.cpp"
# std::to_chars for double, as the READY line's rate is written: GCC 11's runtime, 3.4.29.
cat >"$scratch/runtime.cpp" <<'EOF'
#include <charconv>
#include <cstdio>
int main(int argc, char**) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, argc * 0.5);
  std::fwrite(text, 1, static_cast<std::size_t>(written.ptr - text), stdout);
}
EOF
seeded shared-libstdcxx "_ZSt8to_charsPcS_d needs GLIBCXX_3.4.29" "$scratch/runtime.cpp"
cat >"$scratch/pulse.cpp" <<'EOF'
#include <pulse/pulseaudio.h>
int main(int argc, char**) {
  if (argc > 8) pa_context_send_message_to_object(nullptr, "/core", "list-handlers", nullptr, nullptr, nullptr);
  return 0;
}
EOF
seeded new-libpulse "pa_context_send_message_to_object is not in libpulse 13" "$scratch/pulse.cpp" -lpulse
# A weak name no library gives, as a C++ runtime built on a newer C library may ask for
# one that an older lacks: null at run time, with no version to tell.
cat >"$scratch/weak.cpp" <<'EOF'
extern "C" void tap_floor_absent() __attribute__((weak));
int main() {
  if (tap_floor_absent) tap_floor_absent();
}
EOF
seeded unversioned "tap_floor_absent is asked for without a library version" "$scratch/weak.cpp"

echo "-- the program"
timeout 30 scripts/floor-check.sh "$program"

echo "-- the program on Debian 11, against its PulseAudio"
inside=$(mktemp -d "$root/tmp/tolvane-floor.XXXXXX")
dir=/tmp/$(basename "$inside")
cp "$program" "$inside/tolvane-audio-tap"
cp scripts/private-pulse.sh "$inside/"
sox -n -r 48000 -c 2 -e floating-point -b 32 -t raw "$inside/tone.f32" synth 1 sine 1000 gain -6
cat >"$inside/run.sh" <<'EOF'
# Inside the Debian 11 root: the program against a private PulseAudio, a tone played.
set -euo pipefail
cd "$1"
source ./private-pulse.sh
tap_pid=""
trap '[ -z "$tap_pid" ] || kill "$tap_pid" 2>/dev/null; private_pulse_stop' EXIT
private_pulse_start "$PWD/pulse.log"
{ head -n 1 /etc/debian_version; /lib/x86_64-linux-gnu/libc.so.6 | head -n 1; pulseaudio --version; } >system.txt
wait_for() {  # up to 20 s for a condition
  for _ in $(seq 1 200); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
./tolvane-audio-tap >out.s16 2>err.txt &
tap_pid=$!
wait_for 'grep -q CAPTURING err.txt' || { echo "no CAPTURING: $(cat err.txt)"; exit 1; }
grep -oE '/[^ ]*/(libc-[0-9.]*|libpulse)\.so[0-9.]*' "/proc/$tap_pid/maps" | sort -u >libraries.txt
timeout 20 pacat --raw --format=float32le --rate=48000 --channels=2 -d tapsink tone.f32
# The tone and a little after it: 2 s of output in all.
wait_for '[ "$(stat -c %s out.s16)" -ge 64000 ]' || { echo "no audio came out"; exit 1; }
kill -TERM "$tap_pid"
timeout 10 tail --pid="$tap_pid" -f /dev/null || { echo "the program did not end on SIGTERM"; exit 1; }
status=0
wait "$tap_pid" || status=$?
tap_pid=""
echo "$status" >status.txt
EOF
run_started=$SECONDS
# A mount namespace (its own /proc and /dev/shm, gone afterwards) and a pid namespace: when
# the run ends or its time is up, nothing it started is left.
# shellcheck disable=SC2016 # expanded by the shell inside
if ! "${sudo[@]}" timeout 120 unshare --mount --pid --fork --kill-child --mount-proc="$root/proc" \
  sh -c 'mount -t tmpfs -o size=64m tmpfs "$0/dev/shm" && exec chroot "$0" /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 /bin/bash "$1/run.sh" "$1"' "$root" "$dir" \
  >"$scratch/run.txt" 2>&1; then
  cat "$scratch/run.txt" >&2
  tail -n 20 "$inside/pulse.log" >&2 2>/dev/null || true
  fail "the run on Debian 11 failed"
fi
sed 's/^/   system: /' "$inside/system.txt"
sed 's/^/   the program loaded: /' "$inside/libraries.txt"
grep -q 'libc-2\.31\.so' "$inside/libraries.txt" || fail "the program did not run on glibc 2.31"
status=$(cat "$inside/status.txt")
[ "$status" = 0 ] || fail "exit status $status on SIGTERM, not 0"
expected=$'CAPTURING\nREADY in=48000.0Hz/2ch \xe2\x86\x92 out=16000Hz/1ch/s16le'
other=$'READY in=48000.0Hz/2ch \xe2\x86\x92 out=16000Hz/1ch/s16le\nCAPTURING'
lines=$(cat "$inside/err.txt")
[ "$lines" = "$expected" ] || [ "$lines" = "$other" ] || fail "unexpected status lines: $lines"
# -6 dBFS peak on both channels: the mono mix is the same sine, -9.03 dBFS RMS. The
# converter keeps an in-band tone's level within 0.5 dB.
read -r rms peak hz share seconds < <(timeout 30 "$analysis" "$inside/out.s16" 16000) ||
  fail "no tone in the program's output"
awk -v r="$rms" -v f="$hz" -v s="$share" -v d="$seconds" \
  'BEGIN { exit !(r > -9.53 && r < -8.53 && f > 998 && f < 1002 && s > 0.99 && d > 0.8) }' ||
  fail "the tone came out as $rms dBFS RMS, $hz Hz, share $share over $seconds s (played: -9.03 dBFS RMS, 1000 Hz, 1 s)"
echo "   captured: $rms dBFS RMS (peak $peak), $hz Hz, tone share $share over $seconds s; exit 0 on SIGTERM"
echo "   the run inside took $((SECONDS - run_started)) s"
echo "== the floor test passed in $((SECONDS - started)) s"
