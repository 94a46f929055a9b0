#!/usr/bin/env bash
# What the pacer's fragment costs and buys: for each fragment (5, 10, 20, 40 ms; one build of
# the program each, under build-fragments/), on a fresh private server (PulseAudio, or
# PipeWire with its pulse server) with a tone playing:
#   CPU    the tap's, parec's (the server's own recorder reading the same 48 kHz stereo float
#          monitor with the same fragment: --latency-msec sets parec's fragsize and asks
#          ADJUST_LATENCY, as the tap does) and the server's (pulseaudio; or pipewire and
#          pipewire-pulse together), from /proc/PID/task/*/schedstat, as % of one core, over
#          three windows: the tone alone, the tone and the tap, the tone, the tap and parec;
#   RSS    peak (VmHWM) of the tap and of parec;
#   delay  a 30 ms click played into the sink (pacat, started afresh each time) to its first
#          loud sample arriving on the tap's stdout, and on parec's: counted from just before
#          the player was started, and from the moment the player's stream was ready.
#          OTHER_SINK=1: the same clicks again, played into a second null sink "othersink"
#          that is not the default (loaded before the tap starts, idle until its clicks),
#          to the tap, which records it beside the default, and to a parec of its monitor
#          started just before them; a second table gives those delays. Goal: at most 50 ms
#          for both sinks, and the same for both. Today (20 ms, a steady stream's floor
#          steps filled at the step; one run each, PipeWire twice):
#            PulseAudio  default 23.8/24.1 (parec 19.1/19.2); othersink 24.4/25.0 (parec 4.8/5.0)
#            PipeWire    default 71.4/72.9, 51.0/65.9 (parec 50.2/51.4, 50.9/51.4);
#                        othersink 51.5/71.0, 57.2/57.6 (parec 51.1/51.4, 50.9/51.2)
#          The build before, the same day: PulseAudio default 18.7/19.0, 19.0/19.4, othersink
#          17.4/25.1, 24.6/25.3; PipeWire default 51.1/74.4, 56.2/72.4, 51.5/72.3, othersink
#          62.8/64.0, 51.1/67.1, 51.1/63.7. On PipeWire the tap waits a cycle (21.3 ms) more
#          than parec now and then, where its two streams' chunks fall in different cycles.
#          Before that (two runs, 8 clicks each, median/max ms from the player's start):
#            PulseAudio  default 19.2/23.4, 18.7/19.0 (parec 19.1/23.3, 18.6/18.9);
#                        othersink 25.0/45.8, 11.8/45.3 (parec 5.2/6.4, 5.2/6.8)
#            PipeWire    default 51.4/71.6, 50.9/67.4 (parec 51.0/51.6, 50.6/51.0);
#                        othersink 62.0/73.0, 55.7/72.3 (parec 51.2/51.5, 50.6/53.8)
#          The tap's CPU in those runs: 3.0-3.4 x parec's on PulseAudio, 1.4-2.1 x on PipeWire.
# One setting at a time, so the server's CPU belongs to that setting. The machine is shared:
# compare figures of the same run, and repeat.
# Usage: bench/fragment_cost.sh [seconds per window=15] [pulseaudio|pipewire|both]
# e.g.   FRAGMENTS=20 OTHER_SINK=1 bench/fragment_cost.sh 10 both
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
kinds=${2:-both}
[ "$kinds" = both ] && kinds="pulseaudio pipewire"
fragments=(${FRAGMENTS:-5 10 20 40})  # FRAGMENTS="20" measures one
clicks=8
other_sink=${OTHER_SINK:-0}

source scripts/private-pulse.sh
source scripts/private-pipewire.sh
work=$(mktemp -d /tmp/tolvane-fragments.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
  private_pulse_stop
  private_pipewire_stop
}
trap 'cleanup; rm -rf "$work"' EXIT

for f in "${fragments[@]}"; do
  dir=build-fragments/$f
  [ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAP_PACER_FRAGMENT_MS="$f" >/dev/null
  cmake --build "$dir" --target tolvane-audio-tap -j "$(nproc)" -- --no-print-directory >/dev/null
done

sox -n -r 48000 -c 2 -e floating-point -b 32 -t raw "$work/tone.f32" synth "$((3 * seconds + 20))" sine 997 gain -6
sox -n -r 48000 -c 2 -e floating-point -b 32 -t raw "$work/click.f32" synth 0.03 sine 1000 gain -6

# start_server KIND DIR: a fresh server with the float null sink "tapsink" as default (and,
# with OTHER_SINK=1, "othersink" beside it); exports the client environment and sets
# server_pids.
start_server() {
  if [ "$1" = pulseaudio ]; then
    private_pulse_start "$2/pulseaudio.log"
    server_pids=("$PRIVATE_PULSE_PID")
  else
    private_pipewire_start "$2"
    export $(private_pipewire_env "$2")
    # Started as dbus, pipewire, wireplumber, pipewire-pulse: the audio passes the middle two.
    server_pids=("${PRIVATE_PIPEWIRE_PIDS[1]}" "${PRIVATE_PIPEWIRE_PIDS[3]}")
    pactl load-module module-null-sink sink_name=tapsink rate=48000 channels=2 format=float32le >/dev/null
  fi
  [ "$other_sink" = 1 ] &&
    pactl load-module module-null-sink sink_name=othersink rate=48000 channels=2 format=float32le >/dev/null
  pactl set-default-sink tapsink
  for _ in $(seq 1 50); do [ "$(pactl get-default-sink)" = tapsink ] && break; sleep 0.1; done
  [ "$(pactl get-default-sink)" = tapsink ] || { echo "$1: tapsink is not the default" >&2; exit 1; }
}
stop_server() { cleanup; }

# Nanoseconds on the CPU, every thread of every process named, together.
cpu_ns() { local pid; for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat; done | awk '{s += $1} END {printf "%.0f", s}'; }
now_ns() { local t=${EPOCHREALTIME/./}; echo $((t * 1000)); }
peak_rss_mb() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' /proc/"$1"/status; }
# percent NS ELAPSED_NS: NS as % of one core.
percent() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", 100 * a / b}'; }

# delays CLICKS ONSETS COLUMN: for each click the first onset after it (within 0.7 s),
# less the click's time in COLUMN (1: player started, 2: player ready), in ms; prints
# "median max misses".
delays() {
  awk -v col="$3" 'NR == FNR {t[NR] = $col; bad[NR] = ($col ~ /nan/); n = NR; next} {o[++m] = $1}
    END {
      for (i = 1; i <= n; i++) {
        found = 0
        for (j = 1; j <= m; j++) if (o[j] >= t[i] && o[j] < t[i] + 0.7) { found = 1; break }
        if (found && !bad[i]) printf "%.1f\n", 1000 * (o[j] - t[i]); else print "miss"
      }
    }' "$1" "$2" | sort -n | awk '/miss/ {miss++; next} {d[++n] = $1}
    END {if (n == 0) {print "- - " miss + 0; exit}; printf "%s %s %d\n", d[int((n + 1) / 2)], d[n], miss}'
}

# measure KIND FRAGMENT: one setting on a fresh server; appends one row to $work/KIND.rows.
measure() {
  local kind=$1 f=$2 run=$work/$1-$2 t0 a b c tone_pid tap_pid parec_pid
  mkdir -p "$run"
  start_server "$kind" "$run"
  pacat --raw --format=float32le --rate=48000 --channels=2 -d tapsink "$work/tone.f32" & tone_pid=$!; pids+=("$tone_pid")
  sleep 2

  t0=$(now_ns) a=$(cpu_ns "${server_pids[@]}"); sleep "$seconds"
  local base=$(percent $(($(cpu_ns "${server_pids[@]}") - a)) $(($(now_ns) - t0)))

  "build-fragments/$f/tolvane-audio-tap" 2>"$run/tap.err" > >(python3 bench/onset_clock.py s16 >"$run/tap.onsets") &
  tap_pid=$!; pids+=("$tap_pid")
  sleep 3
  t0=$(now_ns) a=$(cpu_ns "${server_pids[@]}") b=$(cpu_ns "$tap_pid"); sleep "$seconds"
  local span=$(($(now_ns) - t0))
  local server_tap=$(percent $(($(cpu_ns "${server_pids[@]}") - a)) $span) tap_alone=$(percent $(($(cpu_ns "$tap_pid") - b)) $span)

  parec --raw --format=float32le --rate=48000 --channels=2 --latency-msec="$f" -d tapsink.monitor \
    > >(python3 bench/onset_clock.py f32 --rate-hz 48000 --channels 2 >"$run/parec.onsets") &
  parec_pid=$!; pids+=("$parec_pid")
  sleep 3
  t0=$(now_ns) a=$(cpu_ns "${server_pids[@]}") b=$(cpu_ns "$tap_pid") c=$(cpu_ns "$parec_pid"); sleep "$seconds"
  span=$(($(now_ns) - t0))
  local server_both=$(percent $(($(cpu_ns "${server_pids[@]}") - a)) $span)
  local tap_cpu=$(percent $(($(cpu_ns "$tap_pid") - b)) $span) parec_cpu=$(percent $(($(cpu_ns "$parec_pid") - c)) $span)

  kill "$tone_pid"; wait "$tone_pid" 2>/dev/null || true
  local other_pid=""
  if [ "$other_sink" = 1 ]; then
    parec --raw --format=float32le --rate=48000 --channels=2 --latency-msec="$f" -d othersink.monitor \
      > >(python3 bench/onset_clock.py f32 --rate-hz 48000 --channels 2 >"$run/parec-other.onsets") &
    other_pid=$!; pids+=("$other_pid")
  fi
  sleep 1
  timeout 60 python3 bench/click_player.py tapsink "$work/click.f32" "$clicks" >"$run/clicks"
  # After the default's clicks, so that each click's first onset is its own.
  [ -n "$other_pid" ] &&
    timeout 60 python3 bench/click_player.py othersink "$work/click.f32" "$clicks" >"$run/clicks-other"
  sleep 1
  local tap_rss=$(peak_rss_mb "$tap_pid") parec_rss=$(peak_rss_mb "$parec_pid")
  stop_server
  sleep 0.5  # the readers see their pipes close and write their last lines

  printf '%s %s %s %s %s %s %s %s %s %s %s %s %s\n' "$f" \
    "$(delays "$run/clicks" "$run/tap.onsets" 1)" "$(delays "$run/clicks" "$run/tap.onsets" 2)" \
    "$(delays "$run/clicks" "$run/parec.onsets" 1)" "$(delays "$run/clicks" "$run/parec.onsets" 2)" \
    "$tap_alone" "$tap_cpu" "$parec_cpu" "$base" "$server_tap" "$server_both" "$tap_rss" "$parec_rss" >>"$work/$kind.rows"
  [ -n "$other_pid" ] &&
    printf '%s %s %s %s %s\n' "$f" \
      "$(delays "$run/clicks-other" "$run/tap.onsets" 1)" "$(delays "$run/clicks-other" "$run/tap.onsets" 2)" \
      "$(delays "$run/clicks-other" "$run/parec-other.onsets" 1)" \
      "$(delays "$run/clicks-other" "$run/parec-other.onsets" 2)" >>"$work/$kind.other-rows"
  echo "$kind ${f} ms done; tap said: $(tr '\n' '|' <"$run/tap.err")" >&2
}

# The table for one server, from its rows (one line per fragment, fields as measure() writes).
table() {
  echo
  echo "== $1: $clicks clicks per setting; CPU % of one core over ${seconds} s windows"
  printf '%-5s | %-15s %-15s | %-15s %-15s | %-6s %-6s %-6s %-5s | %-6s %-6s %-6s | %-10s\n' \
    frag "tap from start" "tap from ready" "parec start" "parec ready" \
    "tap*" tap parec "t/p" "srv0" "srv+t" "srv+tp" "RSS t/p MB"
  printf '%-5s | %-15s %-15s | %-15s %-15s | %-6s %-6s %-6s %-5s | %-6s %-6s %-6s | %-10s\n' \
    ms "med/max (miss)" "med/max" "med/max" "med/max" "" "" "" "" "" "" "" ""
  awk '{
    ratio = ($16 > 0) ? sprintf("%.2f", $15 / $16) : "-"
    printf "%-5s | %-15s %-15s | %-15s %-15s | %-6s %-6s %-6s %-5s | %-6s %-6s %-6s | %s/%s\n", $1,
      $2 "/" $3 " (" $4 ")", $5 "/" $6, $8 "/" $9 " (" $10 ")", $11 "/" $12,
      $14, $15, $16, ratio, $17, $18, $19, $20, $21
  }' "$work/$1.rows"
  echo "tap*: the tap alone beside the tone; tap, parec: both running; srv0: the server with the tone only,"
  echo "srv+t: with the tap, srv+tp: with the tap and parec (PipeWire: pipewire + pipewire-pulse)."
  [ -f "$work/$1.other-rows" ] || return 0
  echo "-- the same clicks into othersink, not the default (parec: of othersink.monitor)"
  printf '%-5s | %-15s %-15s | %-15s %-15s\n' frag "tap from start" "tap from ready" "parec start" "parec ready"
  awk '{printf "%-5s | %-15s %-15s | %-15s %-15s\n", $1, $2 "/" $3 " (" $4 ")", $5 "/" $6, $8 "/" $9 " (" $10 ")", $11 "/" $12}' \
    "$work/$1.other-rows"
}

for kind in $kinds; do
  for f in "${fragments[@]}"; do measure "$kind" "$f"; done
done
for kind in $kinds; do table "$kind"; done
