#!/usr/bin/env bash
# Clicks once a second on one device for about a minute, while the sound server goes through
# one event after another; the tap and a parec of the same device's monitor both record, and
# each click is found in both, to the sample. Prints figures; passes nothing.
#
# Each run has a fresh private server (PulseAudio, or PipeWire with its pulse server) with two
# 48 kHz float null sinks: "tapsink", the default, which the clicks play to, and "othersink".
# On tapsink: a silent stream at 5 ms latency, as a call app keeps one (on an idle PulseAudio
# null sink the server renders in large blocks and short sounds are partly lost for every
# recorder; --no-keepalive leaves it out), and one playback stream of tone bursts 1.000 s
# apart, 8 ms each, their frequencies cycling through five (700-3500 Hz), so that a click
# lost or heard twice is told by its frequency even across a shift of a second.
# The reference is `parec --latency-msec=20` of tapsink.monitor, s16le mono 16 kHz, started
# just before the tap; it has no clock of its own beyond its sample count, so its real time is
# read from when its reads arrived (bench/click_spacing.py says how): the time that really
# passed between two clicks, which a suspended or frozen server stretches for every recorder.
#
# The program's rule (docs/clock.md): sample n is the sound at CAPTURING + n/16000 s. Every
# click is heard once, and the spacing between two clicks in the tap's output is the time
# that passed between them: 1000 ms within 20 ms (one fragment), or the real spacing where the
# server itself held the clicks back. The reference's own spacings stand beside the tap's, so
# that what the server lost is not put on the program.
#
# The measure a design is judged by: per click, its time in the tap (CAPTURING's arrival + its
# sample / 16000) less its real time (the reference's), "tap-ref". The goals, printed beside
# the figures of every run: every click the reference hears is heard once by the tap, and
# tap-ref stays within 20 ms over the run (aim: 5 ms). A step in tap-ref across an event is
# audio the tap moved there (cut, filled, delayed, mixed at another place).
#
# What happens, by mode (times after CAPTURING; the clicks start about 1.5 s in):
# (none)  the fixed plan, 60 clicks:
#    5000 switch-away   the default moved to othersink
#   10000 replace       othersink, now the default, unloaded and a new
#                       othersink loaded at once (a headset's profile); the server makes the
#                       new one the default again, by its name
#   15000 switch-back   the default moved back to tapsink
#   20000 add           a third sink loaded
#   25000 switch-x10    ten default switches 300 ms apart, othersink first, tapsink last
#   32000 freeze-1s     the server SIGSTOPped for 1 s (PipeWire: the pipewire core)
#   38000 tap-stop-3s   the tap itself SIGSTOPped for 3 s
#   46000 suspend       tapsink suspended for 1 s: it holds the clicks back for every
#                       recorder. Last, because on PipeWire (0.3.65) the sink's monitor
#                       stays silent afterwards for every recorder, a parec alone too, while
#                       the player's stream plays on to its end.
#   and then 14 s with nothing happening. A run takes about 70 s.
# --event NAME  one event at 8 s, 20 clicks (23 s): away (the default to othersink), back (to
#         tapsink, from othersink set before the tap), plug-48k / plug-44k / plug-16k-mono (a
#         headset: a new null sink, 48 kHz stereo, 44.1 kHz stereo or 16 kHz mono s16, made
#         the default), unplug (a 48 kHz headset plugged and made default before the tap,
#         unloaded), suspend (the default, othersink, suspended 1 s: the tap's default stream,
#         with the clicks' tapsink recorded beside it), freeze (1 s), tap-stop (1 s).
# --random SEED [--count N]  N events (12) from 10 s on, 2.5-6 s apart, each drawn evenly from:
#         a default switch (away or back), a headset (plugged in and made default as above if
#         none is, else unloaded), a suspend for 1 s (the default, or othersink while tapsink
#         is: see above), the server frozen 0.3-1.5 s, the tap stopped 0.3-2 s; clicks until
#         10 s after the last. Python's random with SEED: the same seed, the same events.
# --sequence pipewire-fifth  from 10 s on: away 0.0, frozen 1.06 s at 4.0, back 8.1, frozen
#         1.27 s at 14.1, tap stopped 1.2 s at 18.4, away 23.7, tap stopped 1.03 s at 27.5,
#         back 30.5, away 36.2, frozen 1.04 s at 40.2, a 44.1 kHz mono headset plugged in and
#         made default 42.8, away 47.1, the headset unloaded 51.9, back 54.9, away 57.8, back
#         60.8; 77 clicks (81 s).
# --follow  the player and the reference follow the default (pacat with no device, parec of
#         @DEFAULT_MONITOR@), a click every 100 ms, eight switches 3 s apart from 5 s; per
#         switch the longest silence near it in each recording (92 ms between two clicks).
#
# Per run: clicks played / heard by the tap / heard by the reference; a row per click with
#   at       where the tap put it (s after CAPTURING: its sample / 16000)
#   spacing  the tap's: from the click it heard before ("!" over 20 ms off 1000)
#   -real    that spacing less the real time between the same two clicks ("!" over 20 ms)
#   tap-ref  the tap's time of the click less its real time (ms)
#   ref: spacing, real sp.   the reference's spacing in samples, and in real time
# then the flagged spacings, a line per event with the spacing(s) it fell in, and the figures
# against the goals: clicks heard, tap-ref's range and spread, its step at each event (the
# last click before the event's first action against the first after its last) and how far a
# click that sounded meanwhile stood from the one before ("during"), the largest step, and the
# largest between neighbouring clicks away from any event; last a "summary" line.
#
# Today, with a steady stream's step in its delivery floor filled at the step (a sink that
# rendered 20 ms blocks renders just in time once a 5 ms stream, the keep-alive here, moves
# onto it with the default; one run each unless said):
#   --event away / back / unplug / plug-48k / plug-44k / suspend / freeze / tap-stop,
#     PulseAudio: 20/20/20 each, spread 1.9 / 2.7 / 2.8 / 1.9 / 2.0 / 0.6 / 1.4 / 1.3
#   --event away / back / unplug / plug-44k / freeze, PipeWire: 20/20/20, spread 0.1-0.3
#   --sequence pipewire-fifth: PulseAudio 77/77/77, spread 2.7 (two runs: 2.7, 2.7);
#     PipeWire, six runs: spread 4.7-44.5, the tap missing 0-2 clicks the reference heard at
#     a freeze (the server drops per stream) and in two runs a -29 to -32 ms step at the
#     away after the 44.1 kHz headset, with one click heard twice: the build before this one
#     did the same in two of three runs
#   --random 7: PulseAudio spread 2.4; --random 11: 2.6; PipeWire --random 7: 9.9-10.3
#   --follow: PulseAudio tap 91.4, parec 91.6 (two runs); PipeWire tap 98.1-112.9, the build
#     before 98.1-111.2 on the same loaded machine (parec stays behind)
# Before that, with a new stream read only once its dates have settled (its first 340 ms) and a
# device's older stream kept for the newer one's first half second (one run each):
#   --event away / back / unplug, PulseAudio: 20/20/20, spread 19.7 / 19.4 / 19.5, step
#     -17.9 / -16.7 / -16.8: one click, the first within half a second after the switch, lands
#     17-18 ms early and the next is back in line (the reference's own samples step 6.5 ms
#     there: the server moves that sink's monitor audio as the default leaves it)
#   --event plug-48k / plug-44k / plug-16k-mono / suspend / freeze / tap-stop, PulseAudio:
#     20/20/20, spread 1.9 / 1.9 / 1.9 / 0.6 / 1.4 / 1.4
#   --sequence pipewire-fifth: PulseAudio 77/77/77 21.8 -20.5 (four switches step 16-20 ms,
#     as above); PipeWire 77/75/76 10.9 -10.4 (every click the reference heard heard once)
#   --follow: PulseAudio tap 109.3, parec 93.1; PipeWire tap 93.9 (parec stays behind)
# Before that (every stream read from its first chunk on, its dates falling 3 ms a second to
# its least offset; the older stream let go at the newer one's first chunk). Heard: clicks played / heard by the reference / heard once
# by the tap; then tap-ref's spread over the run and its largest step at an event, ms (events
# alone: two runs each, every click heard once in all of them):
#   mode                      PulseAudio                       PipeWire
#   (the fixed plan)          60/60/60 39.1 -19.2 (replace;    60/43/44 9.6 -0.9 (freeze; the
#                               click 7 +23.2 after the away,    tap heard click 25, lost by
#                               click 25 -15.9 in switch-x10)    parec in switch-x10, -9.1 at
#                             60/60/60 21.0 -18.1 (replace;      click 24; 16 silent for both
#                               click 7 +22.9 after the away,    after the suspend)
#                               +20.5 at 24-25 in switch-x10)  60/44/44 22.7 -1.0 (freeze;
#                                                                -22.3 at click 24 in
#                                                                switch-x10, where the server
#                                                                held clicks 24-27 48 ms)
#   --event away              3.7, 3.3   -0.1, -0.4            0.1, 0.7   -0.0, +0.5
#   --event back              4.2, 4.3   +1.7, +1.9            0.3, 0.1   -0.1, +0.1
#   --event plug-48k          3.4, 3.4   -0.4, -0.4            0.3, 0.3   +0.0, +0.2
#   --event plug-44k          3.2, 3.3   -0.5, -0.3            0.1, 0.3   +0.1, +0.2
#   --event plug-16k-mono     3.4, 3.4   -0.5, -0.6            0.5, 0.9   +0.4, +0.8
#   --event unplug            4.2, 4.4   +1.7, +1.8            0.1, 0.3   +0.0, +0.2
#   --event suspend           0.8, 0.8   +0.1, +0.1            0.1, 0.3   +0.1, +0.0
#   --event freeze            2.7, 2.7   +0.5, +0.5            1.1, 1.1   -0.8, -0.9
#   --event tap-stop          2.8, 2.6   +0.5, +0.4            0.2, 0.1   +0.0, +0.0
#   --sequence pipewire-fifth 77/77/77 21.0 -18.7 (back; +17.8 77/75/77 14.1 -4.2 (back; click
#                               at the tap-stop before it)       61 -9.5 in a back)
#                             77/77/77  3.7  -2.0 (an away)    77/77/77 26.8 -8.7 (back; +13.5
#                                                                at click 22 in the 1.27 s
#                                                                freeze, -12.9 at 49)
#   --random 1                68/68/68  4.0  -1.7 (a back)     68/65/64 2.4 -1.4 (a freeze;
#                                                                click 17, heard by parec
#                                                                after the 0.87 s freeze, lost)
#                                                              68/65/65 12.3 -10.5 (a plug;
#                                                                +11.0 two clicks before it)
#   --random 2                67/67/67  4.1  +1.5 (a freeze)   67/58/58 5.0 +2.9 (a freeze; 9
#                                                                s of tapsink silent for both
#                                                                after a suspend)
#   --random 3                61/61/61  4.6  -3.1 (a plug)     61/38/38 15.9 -7.8 (an away;
#                                                                +8.4 two clicks before it;
#                                                                silent for both after each
#                                                                suspend)
#   --follow (longest silence at a switch, 92 between clicks; two runs): PulseAudio tap 92.0,
#            91.4, parec 95.4, 94.0; PipeWire tap 195.3 (the first switch), 112.4 / 109.4
#            (an away), its parec of @DEFAULT_MONITOR@ 1056-1058 (it stays where it started).
# Most large tap-refs start where the tap's spacing is 1000 ms (the monitor's own spacing, as
# in the reference's samples) but the reference's real spacing is 4-18 ms off: the monitor's
# audio reaching parec sooner or later after a default change or a tap-stop. At the next
# default change either the reference's real spacing swings back (PulseAudio) or the tap's own
# spacing makes the same step (PipeWire: 995.8 ms at the back after a tap-stop, 987.7 at a
# plug). A click the tap alone misplaced: the fixed plan's click 25 in switch-x10 on
# PulseAudio, once in two runs (the tap's spacings around it 981.9 and 1016.4 ms, real 999.1
# and 999.0).
# On PulseAudio tap-ref also rises 3-4 ms over the first 10 s (the tap's spacing 1000.0 while
# the null sink's 1000 samples come 999.2-999.4 ms of real time apart) and then holds, the
# tap's spacing 999.2 ms: about 4 ms of spread with no event at all; a default change takes
# 1-2 ms off and the rise repeats. Beside the reference's swings, a frozen server moved
# tap-ref by -1.4 to +1.5 ms and a stopped tap by +0.0 to +1.9. On PipeWire a suspend in a
# sequence can leave tapsink's monitor silent for seconds for every recorder: those clicks
# count for neither.
#
# Usage: bench/click_spacing.sh TAP [pulseaudio|pipewire|both] [RUNS] [--event NAME |
#          --random SEED [--count N] | --sequence pipewire-fifth | --follow] [--no-keepalive] [--keep]
# (default: both, 1 run each, the fixed plan; --keep leaves each run's recordings in /tmp and
# says where). A run is ended after its length and 60 s. Not run by CI.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
self=$(readlink -f "$0")
bench=$(dirname "$self")
# shellcheck source=bench_servers.sh
source "$bench/bench_servers.sh"

sink_args="rate=48000 channels=2 format=float32le norewinds=1"
clicks=60
length_ms=68000
run_seconds=120

playing() { [ "$(pa list short sink-inputs | wc -l)" -ge "$1" ]; }

start_server() {
  bench_server_start
  if [ "$kind" = pulseaudio ]; then froze=pulseaudio; else froze="pipewire (the core)"; fi
  other_module=$(load_sink othersink)
}

stop_all() {
  local pid
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
  bench_servers_stop
  if [ "$keep" = 1 ]; then echo "  kept: $work"; else rm -rf "$work"; fi
}

# --- one run, in a process of its own (see run_one) --------------------------------------------

at=()
act() { at+=(--at "$1" "$2" "$3"); }

plan() {
  local i sink
  act 5000 switch-away "pactl set-default-sink othersink"
  act 10000 replace "pactl unload-module $other_module && pactl load-module module-null-sink sink_name=othersink $sink_args \
&& sleep 0.5 && pactl get-default-sink >$work/default-after-replace"
  act 15000 switch-back "pactl set-default-sink tapsink"
  act 20000 add "pactl load-module module-null-sink sink_name=addsink $sink_args"
  for i in 0 1 2 3 4 5 6 7 8 9; do
    sink=tapsink
    [ $((i % 2)) -eq 0 ] && sink=othersink
    act $((25000 + i * 300)) switch-x10 "pactl set-default-sink $sink"
  done
  act 32000 freeze-1s "kill -STOP $server_pid"
  act 33000 freeze-1s "kill -CONT $server_pid"
  # shellcheck disable=SC2016  # expanded by click_spacing.py's shell, which knows the pid
  act 38000 tap-stop-3s 'kill -STOP "$TAP_PID"'
  # shellcheck disable=SC2016
  act 41000 tap-stop-3s 'kill -CONT "$TAP_PID"'
  act 46000 suspend "pactl suspend-sink tapsink 1 && pactl list short sinks >$work/sinks-suspended"
  act 47000 suspend "pactl suspend-sink tapsink 0"
}

# Sets clicks, length_ms, follow and the actions from click_spacing.py's plan for MODE...
# (--event NAME, --random SEED [--count N], --sequence NAME, --follow), and runs its commands
# meant for before the tap. Commands read SERVER_PID, TAP_PID and RUN_DIR from their environment.
plan_from() {
  local when name command
  python3 "$bench/click_spacing.py" plan "$@" >"$work/plan"
  read -r _ clicks length_ms follow <"$work/plan"
  while IFS=$'\t' read -r when name command; do
    if [ "$when" = pre ]; then
      timeout 10 sh -c "$command" || { echo "before the tap, $name failed: $command" >&2; exit 1; }
    else
      act "$when" "$name" "$command"
    fi
  done < <(tail -n +2 "$work/plan")
}

one_run() {
  tap=$1 kind=$2 number=$3 keepalive=$4 keep=$5
  shift 5
  mode="$*" helpers=() follow=""
  work=$(mktemp -d /tmp/tolvane-click-spacing.XXXXXX)
  trap stop_all EXIT
  trap 'exit 143' TERM INT
  # The servers keep whatever descriptors they start with: not the pipe the caller reads.
  start_server >>"$work/start.log" 2>&1 || { cat "$work/start.log" >&2; exit 1; }
  local streams=0
  if [ "$keepalive" = 1 ]; then
    timeout $((run_seconds + 10)) pacat --raw --format=s16le --rate=48000 --channels=2 --latency-msec=5 \
      -d tapsink </dev/zero >"$work/keepalive.log" 2>&1 &
    helpers+=($!)
    streams=1
    wait_for 10 playing "$streams" || { echo "the keep-alive stream did not start" >&2; exit 1; }
  fi
  wait_for 10 is_default tapsink || { echo "tapsink is not the default" >&2; exit 1; }
  export SERVER_PID=$server_pid RUN_DIR=$work
  if [ $# -gt 0 ]; then plan_from "$@"; else plan; fi
  local record=tapsink.monitor play=(-d tapsink) gap=1
  if [ -n "$follow" ]; then
    # The player and the reference left to the server's default, whichever it is.
    record=@DEFAULT_MONITOR@ play=() gap=0.1
    if [ "$keepalive" = 1 ]; then
      timeout $((run_seconds + 10)) pacat --raw --format=s16le --rate=48000 --channels=2 --latency-msec=5 \
        -d othersink </dev/zero >"$work/keepalive-other.log" 2>&1 &
      helpers+=($!)
      wait_for 10 playing 2 || { echo "the second keep-alive stream did not start" >&2; exit 1; }
    fi
  fi
  python3 "$bench/click_spacing.py" make "$work/clicks.raw" "$clicks" "$gap"
  timeout --foreground -k 5 $((length_ms / 1000 + 40)) python3 "$bench/click_spacing.py" run "$work" "$tap" "$length_ms" \
    --ref "parec --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 -d $record" \
    --player 1000 "pacat --raw --format=s16le --rate=48000 --channels=1 ${play[*]} $work/clicks.raw" \
    "${at[@]}"
  local notes=()
  [ "$keepalive" = 1 ] || notes+=("no keep-alive stream")
  [ -f "$work/sinks-suspended" ] &&
    notes+=("tapsink just after the suspend: $(awk '$2 == "tapsink" {print $NF}' "$work/sinks-suspended")")
  [ -f "$work/default-after-replace" ] && notes+=("default after the replace: $(cat "$work/default-after-replace")")
  notes+=("froze $froze")
  echo "$kind, run $number${mode:+ ($mode)}: $(printf '%s\n' "${notes[@]}" | paste -sd '|' | sed 's/|/; /g')"
  if [ -n "$follow" ]; then
    python3 "$bench/click_spacing.py" follow "$work"
  else
    python3 "$bench/click_spacing.py" analyse "$work" "$clicks"
  fi
}

# --- the runs ---------------------------------------------------------------------------------

# Each run is a process of its own under timeout, which ends the whole process group (its
# servers, players, recorders and the tap) if anything in it hangs.
run_one() {
  local status=0
  timeout -k 5 "$run_seconds" bash "$self" --one "$tap" "$@" "${mode_args[@]}" &
  run_pid=$!
  wait "$run_pid" || status=$?
  run_pid=""
  [ "$status" -eq 0 ] || echo "$1, run $2: failed (status $status$([ "$status" -eq 124 ] && echo ": over $run_seconds s"))"
}

if [ "${1:-}" = --one ]; then
  shift
  one_run "$@"
  exit 0
fi

[ $# -ge 1 ] || { awk 'NR > 1 && !/^# shellcheck/ {sub(/^# ?/, ""); print} /^# shellcheck/ {exit}' "$self"; exit 2; }
tap=$(readlink -f "$1")
[ -x "$tap" ] || { echo "no program at $1 (build it: cmake --build build --target tolvane-audio-tap)" >&2; exit 2; }
shift
servers="pulseaudio pipewire" runs=1 keepalive=1 keep=0 mode_args=() count=()
while [ $# -gt 0 ]; do
  case $1 in
    both) servers="pulseaudio pipewire" ;;
    pulseaudio | pipewire) servers=$1 ;;
    [1-9] | [1-9][0-9]) runs=$1 ;;
    --no-keepalive) keepalive=0 ;;
    --keep) keep=1 ;;
    --follow) mode_args=(--follow) ;;
    --event | --random | --sequence)
      [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
      mode_args=("$1" "$2")
      shift ;;
    --count)
      [ $# -ge 2 ] || { echo "--count needs a value" >&2; exit 2; }
      count=(--count "$2")
      shift ;;
    *) echo "unknown argument: $1 (pulseaudio|pipewire|both, RUNS, --event NAME, --random SEED [--count N]," \
      "--sequence pipewire-fifth, --no-keepalive, --keep)" >&2; exit 2 ;;
  esac
  shift
done
[ ${#mode_args[@]} -gt 0 ] && [ "${mode_args[0]}" = --random ] && mode_args+=("${count[@]}")
# An event alone runs 23 s, a sequence up to about 90: each ends after its length and 60 s.
if [ ${#mode_args[@]} -gt 0 ]; then
  length_ms=$(python3 "$bench/click_spacing.py" plan "${mode_args[@]}" | awk 'NR == 1 {print $3}') || exit 2
  run_seconds=$((length_ms / 1000 + 60))
fi

run_pid=""
trap '[ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null; exit 130' INT TERM
for server in $servers; do
  for ((n = 1; n <= runs; n++)); do
    run_one "$server" "$n" "$keepalive" "$keep"
  done
done
