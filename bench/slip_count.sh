#!/usr/bin/env bash
# Counts the sample clock's slips in the tap's output from the outside, on a private server
# with a continuous 1 kHz tone at -6 dBFS playing into its default null sink: every repeated
# or dropped output sample is a 22.5-degree step in the tone's phase (bench/slip_count.py).
# Beside the tap, parec records the same monitor at 16 kHz mono; the server resamples it at
# a fixed ratio, so it has no slips of its own, and it is counted by the same script: a slip
# or dropout in both is the player's or the server's, one in the tap alone is the tap's.
#
# With a speed other than 1, the PulseAudio server alone runs under libfaketime's speed
# factor, so its null sink is a device that fast or slow against the monotonic clock (x1.001
# measured about +913 ppm): the reference's "rate" column shows what it really was, and the
# tap should then slip at that rate (16 a second at 1000 ppm) and nowhere else.
#
# How to read the table:
#   repeats / drops    samples the tap repeated (device slow) or dropped (device fast)
#   steps>1            steps of several samples at once, counted in repeats / drops too
#   uncounted          the largest phase step NOT counted as a slip, in degrees: the margin
#                      (a slip is 22.5, counted from 11.25)
#   dropouts           spans off the tone's level inside the recording (gaps, silence)
#   lag 0.5min / end   monotonic time since CAPTURING less samples / 16000, the least over
#                      0.5 s (the reference's from its first byte: only its slope counts)
#   moved              lag at the end less lag at 0.5 min: the clock's drift over the run
#   rate               samples per monotonic second against 16000, in ppm, over that span
#
# PulseAudio's null sink is not quite on the monotonic clock even unfaked: its reference runs
# about +40 ppm here (with or without the tap), which takes the lag out of the clock's 6 ms
# band after about 2.5 min, so the tap drops a burst of about 4 ms every 100 s or so. That is
# the clock following its device, not a stray slip; PipeWire's null sink stays at 0 ppm.
#
# Usage: bench/slip_count.sh TAP [pulseaudio|pipewire] [minutes=10] [speed=1]
# Outputs (tap.pcm, ref.pcm, stamped stderr, the reports) stay in the directory printed.
set -euo pipefail
usage="usage: $0 TAP [pulseaudio|pipewire] [minutes=10] [speed=1]"
tap=$(realpath "${1:?$usage}")
kind=${2:-pulseaudio}
minutes=${3:-10}
speed=${4:-1}
cd "$(dirname "$0")/.."
[ -x "$tap" ] || { echo "$tap: not an executable (build it first)" >&2; exit 1; }
case $kind in pulseaudio | pipewire) ;; *) echo "$usage" >&2; exit 1 ;; esac
secs=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
[ "$secs" -ge 40 ] || { echo "minutes: 40 s at least, the lag is read from 30 s on" >&2; exit 1; }
faked=$(awk -v s="$speed" 'BEGIN { print (s + 0 == 1) ? 0 : 1 }')
faketime_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
if [ "$faked" = 1 ]; then
  [ "$kind" = pulseaudio ] || { echo "a speed needs pulseaudio: PipeWire is not run under libfaketime" >&2; exit 1; }
  [ -f "$faketime_lib" ] || { echo "no $faketime_lib: apt-get install libfaketime" >&2; exit 1; }
fi

# shellcheck source=scripts/private-pulse.sh
source scripts/private-pulse.sh
# shellcheck source=scripts/private-pipewire.sh
source scripts/private-pipewire.sh
out=$(mktemp -d /tmp/slip-count.XXXXXX)
work=$(mktemp -d /tmp/slip-count-server.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  private_pulse_stop
  private_pipewire_stop
  rm -rf "$work"
}
trap cleanup EXIT

# Polls CONDITION (a command) until it holds or SECONDS pass; says which it was.
wait_for() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "gave up waiting for $what" >&2; return 1; }
    sleep 0.1
  done
}

if [ "$kind" = pulseaudio ]; then
  if [ "$faked" = 1 ]; then
    # The server alone gets the fake clock: the tap, parec and this script keep the real one.
    mkdir "$work/bin"
    printf '#!/bin/sh\nLD_PRELOAD=%s FAKETIME="+0 x%s" exec %s "$@"\n' \
      "$faketime_lib" "$speed" "$(command -v pulseaudio)" >"$work/bin/pulseaudio"
    chmod +x "$work/bin/pulseaudio"
    PATH="$work/bin:$PATH" private_pulse_start "$out/server.log"
  else
    private_pulse_start "$out/server.log"
  fi
else
  private_pipewire_start "$work/pw"
  read -r -a pw_env <<<"$(private_pipewire_env "$work/pw")"
  export "${pw_env[@]?}"
  timeout 10 pactl load-module module-null-sink sink_name=tapsink rate=48000 channels=2 format=float32le >/dev/null
  timeout 10 pactl set-default-sink tapsink
  default_is_tapsink() { [ "$(timeout 5 pactl get-default-sink)" = tapsink ]; }
  wait_for 10 "the default sink" default_is_tapsink
fi

# sox makes the tone as fast as pacat takes it (it blocks on the pipe), and pacat's own 2 s
# buffer is kept full, so the player never runs dry; the reference would show it if it did.
limit=$((secs + 120))
timeout -k 5 "$limit" sox -n -r 48000 -c 2 -e floating-point -b 32 -t raw - synth "$((secs + 100))" sine 1000 gain -6 2>/dev/null |
  timeout -k 5 "$limit" pacat --raw --format=float32le --rate=48000 --channels=2 -d tapsink &
player_pid=$!
pids+=("$player_pid")
playing() { timeout 5 pactl list short sink-inputs | grep -q .; }
wait_for 10 "the tone to play" playing

timeout -k 5 "$limit" python3 bench/pcm_recorder.py "$((secs + 2))" "$out/ref" \
  parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10 -d tapsink.monitor &
ref_pid=$!
pids+=("$ref_pid")
wait_for 15 "the reference's first audio" test -s "$out/ref.pcm"
timeout -k 5 "$limit" python3 bench/pcm_recorder.py "$secs" "$out/tap" "$tap" &
tap_pid=$!
pids+=("$tap_pid")
wait "$tap_pid" || echo "the tap's recorder ended with status $?" >&2
wait "$ref_pid" || echo "the reference's recorder ended with status $?" >&2
pids=("$player_pid")  # the others are reaped: their pids are no longer ours to signal

for name in tap ref; do
  timeout 120 python3 bench/slip_count.py "$out/$name.pcm" >"$out/$name.slips"
done

field() { grep -o "\b$2=[^ ]*" "$1" | head -n 1 | cut -d= -f2; }
clock="real clock"
[ "$faked" = 1 ] && clock="server at x$speed (libfaketime)"
echo "slip count: $kind, $minutes min, $clock; outputs in $out"
echo "tap: exit $(field "$out/tap.lag" exit), $(wc -l <"$out/tap.err") status lines: $(cut -d' ' -f2- "$out/tap.err" | head -n 4 | paste -sd '|')"
printf '%-9s %8s %8s %7s %10s %8s %10s %10s %10s %10s %19s %12s\n' "" repeats drops "steps>1" uncounted \
  dropouts "(s)" "lag 0.5min" "lag end" moved "lag range" rate
for name in tap ref; do
  s=$out/$name.slips l=$out/$name.lag
  printf '%-9s %8s %8s %7s %10s %8s %10s %10s %10s %10s %19s %12s\n' \
    "$([ "$name" = tap ] && echo tap || echo reference)" "$(field "$s" repeats)" "$(field "$s" drops)" \
    "$(field "$s" multi)" "$(field "$s" uncounted_deg)" "$(field "$s" dropouts)" "$(field "$s" dropout_s)" \
    "$(field "$l" lag_30s_ms) ms" "$(field "$l" lag_end_ms) ms" \
    "$(awk -v a="$(field "$l" lag_30s_ms)" -v b="$(field "$l" lag_end_ms)" 'BEGIN { printf "%+.2f ms", b - a }')" \
    "$(field "$l" lag_min_ms)..$(field "$l" lag_max_ms) ms" "$(field "$l" rate_ppm) ppm"
done
echo "(details: $out/tap.slips, $out/ref.slips)"
