#!/usr/bin/env bash
# A long capture on a private server (PulseAudio, or PipeWire with its pulse server) with a
# tone playing throughout, to show that nothing drifts, leaks or creeps. Beside the tap,
# parec records the same monitor (48 kHz stereo float) for the whole run: what it received,
# times 16000/48000, is what the server delivered, so the tap's count against it shows that
# no sample was lost or invented on the way (a constant offset is only the two starts).
# Once a minute: elapsed time, the tap's samples, the samples the clock expects since the
# tap's first byte, the difference, the tap less parec's (converted), RSS, CPU so far
# (/proc/PID/task/*/schedstat). At the end: drift in ppm, RSS growth after the first minute,
# average CPU. Not run by CI.
# Usage: bench/long_run.sh [minutes=60] [pulseaudio|pipewire]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-60}
kind=${2:-pulseaudio}
tap=${TAP:-build/tolvane-audio-tap}
[ -x "$tap" ] || { echo "build the program first (cmake --build build)"; exit 1; }

source scripts/private-pulse.sh
source scripts/private-pipewire.sh
work=$(mktemp -d /tmp/tolvane-long-run.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  private_pulse_stop
  private_pipewire_stop
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$kind" = pulseaudio ]; then
  private_pulse_start "$work/pulseaudio.log"
else
  private_pipewire_start "$work/pw"
  export $(private_pipewire_env "$work/pw")
  pactl load-module module-null-sink sink_name=tapsink rate=48000 channels=2 format=float32le >/dev/null
  pactl set-default-sink tapsink
  for _ in $(seq 1 50); do [ "$(pactl get-default-sink)" = tapsink ] && break; sleep 0.1; done
fi

# The tone is made as it is played (sox blocks on the pipe), so an hour needs no file.
sox -n -r 48000 -c 2 -e floating-point -b 32 -t raw - synth "$((minutes * 60 + 120))" sine 997 gain -6 2>/dev/null |
  pacat --raw --format=float32le --rate=48000 --channels=2 -d tapsink & pids+=($!)
sleep 1

"$tap" 2>"$work/tap.err" > >(python3 bench/stream_counter.py "$work/tap.count") & tap_pid=$!; pids+=("$tap_pid")
parec --raw --format=float32le --rate=48000 --channels=2 --latency-msec=10 -d tapsink.monitor \
  > >(python3 bench/stream_counter.py "$work/parec.count") & parec_pid=$!; pids+=("$parec_pid")

cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%.0f", s}'; }
rss_kb() { awk '/VmRSS/ {print $2}' /proc/"$1"/status; }
# One line a minute, from the counters' latest status: "now first bytes" each.
sample() {
  [ -d /proc/"$tap_pid" ] || { echo "the tap ended early: $(tr '\n' '|' <"$work/tap.err")"; exit 1; }
  read -r now first tap_bytes <"$work/tap.count"
  read -r _ _ parec_bytes <"$work/parec.count"
  echo "$1 $now $first $tap_bytes $parec_bytes $(rss_kb "$tap_pid") $(cpu_ns "$tap_pid")" >>"$work/minutes"
}

printf '%-5s %9s %11s %11s %8s %12s %8s %8s\n' min elapsed_s samples expected diff "less parec" "RSS MB" "CPU %"
for minute in $(seq 1 "$minutes"); do
  sleep 60
  sample "$minute"
  tail -n 1 "$work/minutes" | awk '{
    elapsed = $2 - $3; samples = $4 / 2; expected = int(16000 * elapsed); parec = $5 / 8 / 3
    printf "%-5d %9.1f %11d %11d %8d %12.0f %8.2f %8.3f\n", $1, elapsed, samples, expected, samples - expected,
      samples - parec, $6 / 1024, 100 * $7 / 1e9 / elapsed
  }'
done

echo "tap status lines: $(tr '\n' '|' <"$work/tap.err")"
# From the first minute to the last, so that start-up and the constant lag of the pipe and
# the fragment drop out: the slope of the difference is the drift.
awk -v kind="$kind" 'NR == 1 {t1 = $2 - $3; d1 = $4 / 2 - 16000 * t1; p1 = $4 / 2 - $5 / 24; r1 = $6; rmax = $6}
  {t = $2 - $3; d = $4 / 2 - 16000 * t; p = $4 / 2 - $5 / 24; if ($6 > rmax) rmax = $6; cpu = $7; n = NR; r = $6}
  END {
    if (n < 2) {print "summary needs two minutes at least"; exit}
    printf "%s, %d min: drift %+.1f ppm against the clock (minute 1 to %d); tap less parec changed by %+.0f samples\n",
      kind, n, 1e6 * (d - d1) / (16000 * (t - t1)), n, p - p1
    print "(counts are read between chunks: up to one fragment either way is when they were read, not a loss)"
    printf "RSS %.1f MB at minute 1, %.1f MB at the end, peak %.1f MB (growth after minute 1: %+.0f kB); CPU %.3f%% of one core on average\n",
      r1 / 1024, r / 1024, rmax / 1024, r - r1, 100 * cpu / 1e9 / t
  }' "$work/minutes"
