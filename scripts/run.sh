#!/usr/bin/env bash
# Builds tolvane-audio-tap and runs it against this machine's sound server, through the
# example host (examples/node-host), as a meeting application would run it. On a Mac it
# runs the program on its own (below).
#
#   scripts/run.sh [seconds]     (default 10)
#
# With a PulseAudio or PipeWire server running (a desktop session), it captures what the
# computer plays for that long: play something and watch the level meter move. Without one
# (a fresh server machine), it starts a private PulseAudio server with a null sink, plays a
# few seconds of synthetic speech into it, and captures that. Either way the host shows the
# program's status lines above its meter, and when it is stopped (SIGINT, as Ctrl-C) saves
# what the program produced as a WAV file, whose path comes last. Installs what it needs on
# Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

scripts/install-deps.sh run

echo "== building"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAP_WERROR=ON >/dev/null
cmake --build build --target tolvane-audio-tap -j "$(getconf _NPROCESSORS_ONLN)" -- --no-print-directory >/dev/null
tap=$PWD/build/tolvane-audio-tap

# On a Mac the program runs on its own: what it writes to stdout is kept as raw PCM, its
# status lines come to the terminal, and SIGINT ends it after `seconds`. The first run asks
# for the Screen Recording permission for the terminal (the program then ends with status
# 10: allow it, then run this again).
if [ "$(uname -s)" = Darwin ]; then
  results=$(mktemp -d /tmp/tolvane-audio-tap.XXXXXX)
  echo "== capturing for $seconds s: play something"
  "$tap" >"$results/capture.s16le" &
  tap_pid=$!
  sleep "$seconds"
  kill -INT "$tap_pid" 2>/dev/null || true
  status=0
  wait "$tap_pid" || status=$?
  bytes=$(wc -c <"$results/capture.s16le" | tr -d ' ')
  echo "== the program ended with status $status after $bytes bytes (16 kHz mono s16le): $results/capture.s16le"
  echo "   play it back: afplay is for files with a header; sox's 'play -t raw -r 16000 -e signed -b 16 -c 1' plays it raw"
  exit 0
fi

results=$(mktemp -d /tmp/tolvane-audio-tap.XXXXXX)
wav=$results/capture.wav
pids=()
source scripts/private-pulse.sh
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  private_pulse_stop
}
trap cleanup EXIT

# The host's meter is on the terminal, so the server is asked instead: true once the program's
# stream records there. Waits up to 10 s.
wait_for_capture() {
  for _ in $(seq 1 100); do
    pactl list source-outputs 2>/dev/null | grep -q 'application.name = "tolvane-audio-tap"' && return 0
    sleep 0.1
  done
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
[ "$private" = yes ] || echo "   play something; recording for $seconds s"
node examples/node-host/host.js --tap "$tap" --out "$wav" &
host_pid=$!
pids+=("$host_pid")
wait_for_capture || true
if [ "$private" = yes ]; then
  espeak-ng -w "$results/speech.wav" "This is the Tolvane audio tap. It hears what the computer plays." 2>/dev/null
  paplay -d tapsink "$results/speech.wav"
  sleep 0.5  # let the last of it through the program and onto the meter
else
  sleep "$seconds"
fi
kill -INT "$host_pid" 2>/dev/null || true
status=0
wait "$host_pid" || status=$?
pids=()

echo "== the host ended with status $status; the capture, 16 kHz mono: $wav"
