#!/usr/bin/env bash
# Builds tolvane-audio-tap and runs it against this machine's sound server.
#
#   scripts/run.sh [seconds]     (default 10)
#
# With a PulseAudio or PipeWire server running (a desktop session), it captures what the
# computer plays for that long. Without one (a fresh server machine), it starts a private
# PulseAudio server with a null sink, plays a few seconds of synthetic speech into it, and
# captures that. Either way it saves the program's output as a WAV file and prints where it
# is and the status lines the program wrote. Installs what it needs on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

scripts/install-deps.sh run

echo "== building"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tolvane-audio-tap -j "$(nproc)" -- --no-print-directory >/dev/null
tap=$PWD/build/tolvane-audio-tap

results=$(mktemp -d /tmp/tolvane-audio-tap.XXXXXX)
pids=()
source scripts/private-pulse.sh
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  private_pulse_stop
}
trap cleanup EXIT

wait_for_line() {  # file text: waits up to 10 s for the program to write `text`
  for _ in $(seq 1 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

if pactl info >/dev/null 2>&1; then
  mode="your sound server ($(pactl info | sed -n 's/^Server Name: //p'))"
  private=no
else
  private_pulse_start "$results/pulseaudio.log"
  mode="a private PulseAudio server with a null sink (no server was running)"
  private=yes
fi

echo "== capturing from $mode"
"$tap" >"$results/capture.s16" 2>"$results/status.txt" &
tap_pid=$!
pids+=("$tap_pid")
wait_for_line "$results/status.txt" CAPTURING || true
if [ "$private" = yes ]; then
  espeak-ng -w "$results/speech.wav" "This is the Tolvane audio tap. It hears what the computer plays." 2>/dev/null
  paplay -d tapsink "$results/speech.wav"
  sleep 0.5  # let the last of it through the program
else
  echo "   play something; recording for $seconds s"
  sleep "$seconds"
fi
kill -TERM "$tap_pid" 2>/dev/null || true
status=0
wait "$tap_pid" || status=$?

sox -t raw -r 16000 -e signed -b 16 -c 1 "$results/capture.s16" "$results/capture.wav"
echo "== the program ended with status $status; its status lines:"
sed 's/^/   /' "$results/status.txt"
echo "== captured $(soxi -D "$results/capture.wav") s of 16 kHz mono audio: $results/capture.wav"
