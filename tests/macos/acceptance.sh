#!/usr/bin/env bash
# The macOS backend's acceptance run, for a person with a Mac to run once (and again after
# a change to platform/macos/): what no Linux machine can show. It
#   1. builds the universal program and runs every suite (scripts/test.sh);
#   2. plays a 1 kHz tone with afplay and checks it on the program's stdout, by frequency
#      and level, after "CAPTURING" and the READY line;
#   3. sends SIGTERM during capture: status 0, no line added by it;
#   4. closes the program's stdout: it must end by SIGPIPE;
#   5. asks you to switch the output device during capture, and records what happened;
#   6. (asked first, since it takes the permission away) resets the Screen Recording
#      permission with tccutil and checks the two permission lines and status 10.
# It ends with a table to paste into the issue. Needs Xcode's command line tools (their
# python3 analyses the capture), CMake and GoogleTest (scripts/install-deps.sh says how).
#
#   tests/macos/acceptance.sh [--bundle-id ID]
#
# The permission belongs to the app that started the program (your terminal): its bundle
# ID is read from the environment macOS gives its children, or given with --bundle-id.
set -euo pipefail
cd "$(dirname "$0")/../.."

bundle_id=${__CFBundleIdentifier:-com.apple.Terminal}
if [ "${1:-}" = --bundle-id ]; then
  bundle_id=${2:?--bundle-id needs an ID}
fi

if [ "$(uname -s)" != Darwin ]; then
  echo "acceptance.sh runs on a Mac (this is $(uname -s))" >&2
  exit 2
fi
for tool in afplay python3 tccutil; do
  command -v "$tool" >/dev/null 2>&1 || { echo "acceptance.sh: needs $tool" >&2; exit 2; }
done

work=$(mktemp -d /tmp/tolvane-acceptance.XXXXXX)
tap=$PWD/build/tolvane-audio-tap
rows=()
failures=0
tap_pid=

cleanup() {
  if [ -n "$tap_pid" ]; then kill "$tap_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# record <check> <PASS|FAIL|SEEN> <what was seen>
record() {
  rows+=("| $1 | $2 | $3 |")
  [ "$2" != FAIL ] || failures=$((failures + 1))
  echo "   $2: $1: $3"
}

# Waits up to `seconds` for `pattern` in file `file`; false when it never comes.
wait_for_line() {
  local file=$1 pattern=$2 seconds=$3 waited=0
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    [ "$waited" -lt "$((seconds * 10))" ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

# Starts the program with stdout to $1 and stderr to $2; waits for CAPTURING.
start_tap() {
  "$tap" >"$1" 2>"$2" &
  tap_pid=$!
  wait_for_line "$2" '^CAPTURING$' 20
}

# Ends the started program with `signal` and sets tap_status to its exit status (128 + n
# for a signal). Not in a subshell: only this shell can wait for its child.
tap_status=
stop_tap() {
  tap_status=0
  kill -"$1" "$tap_pid" 2>/dev/null || true
  wait "$tap_pid" || tap_status=$?
  tap_pid=
}

# A 1 kHz stereo tone of `seconds` at `dbfs`, as a 48 kHz 16-bit WAV file.
write_tone() {
  python3 - "$1" "$2" "$3" <<'PY'
import math, struct, sys, wave
path, seconds, dbfs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
rate, amplitude = 48000, 32767 * 10 ** (dbfs / 20)
with wave.open(path, "wb") as out:
    out.setnchannels(2); out.setsampwidth(2); out.setframerate(rate)
    frames = bytearray()
    for n in range(int(rate * seconds)):
        s = int(round(amplitude * math.sin(2 * math.pi * 1000 * n / rate)))
        frames += struct.pack("<hh", s, s)
    out.writeframes(bytes(frames))
PY
}

# The loudest 1-second stretch of a 16 kHz mono s16le capture: its strongest frequency
# between 900 and 1100 Hz (Goertzel, 0.5 Hz steps), its share of the stretch's energy, and
# its level as a sine's amplitude in dBFS (RMS × √2, the way the tone's level is given), as
# "hz share dbfs".
analyse_tone() {
  python3 - "$1" <<'PY'
import array, math, sys
samples = array.array("h")
with open(sys.argv[1], "rb") as f:
    samples.frombytes(f.read())
if sys.byteorder != "little":
    samples.byteswap()
rate = 16000
if len(samples) < rate:
    print("0 0 -inf"); sys.exit()
best = max(range(0, len(samples) - rate + 1, rate // 4),
           key=lambda i: sum(x * x for x in samples[i:i + rate:8]))
x = [s / 32768 for s in samples[best:best + rate]]
energy = sum(v * v for v in x)
def power(hz):
    w = 2 * math.pi * hz / rate; c = 2 * math.cos(w); s1 = s2 = 0.0
    for v in x:
        s1, s2 = v + c * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - c * s1 * s2) * 2 / len(x)
peak = max((f / 2 for f in range(1800, 2201)), key=power)
share = power(peak) / energy if energy else 0
amplitude = math.sqrt(2 * energy / len(x))
print(f"{peak:.1f} {share:.3f} {20 * math.log10(amplitude) if amplitude else float('-inf'):.1f}")
PY
}

echo "== 1. build and every suite"
if scripts/test.sh; then
  record "build (arm64 + x86_64) and every suite" PASS "scripts/test.sh passed"
else
  record "build (arm64 + x86_64) and every suite" FAIL "scripts/test.sh failed: see above"
fi
[ -x "$tap" ] || { echo "no program at $tap: nothing more to check" >&2; exit 1; }
record "universal binary" SEEN "$(lipo -archs "$tap" 2>/dev/null || echo "lipo failed")"

reset_permission=no
read -r -p "Reset the Screen Recording permission of $bundle_id at the end (tccutil), to check the permission path? [y/N] " answer
case "$answer" in y | Y | yes) reset_permission=yes ;; esac

echo "== 2. a 1 kHz tone at -12 dBFS, played with afplay, on stdout"
write_tone "$work/tone.wav" 4 -12
if start_tap "$work/tone.s16le" "$work/tone.err"; then
  afplay -v 1 "$work/tone.wav"
  sleep 0.5
  stop_tap TERM
  status=$tap_status
  read -r hz share dbfs < <(analyse_tone "$work/tone.s16le")
  ready=$(grep -c '^READY in=' "$work/tone.err" || true)
  seen="READY lines $ready: $(grep '^READY' "$work/tone.err" | head -n 1); peak $hz Hz, $share of the energy, $dbfs dBFS; status $status"
  # 1000 ± 2 Hz carrying nearly all the energy; the level within 3 dB of what was played
  # (lower means the capture is after the output volume: say so in the issue).
  if python3 -c "import sys; h,s,d=map(float,sys.argv[1:]); sys.exit(0 if abs(h-1000)<=2 and s>=0.9 and abs(d+12)<=3 else 1)" \
    "$hz" "$share" "$dbfs" && [ "$ready" -ge 1 ] && [ "$status" -eq 0 ]; then
    record "tone heard at its frequency and level" PASS "$seen"
  else
    record "tone heard at its frequency and level" FAIL "$seen"
  fi
else
  record "tone heard at its frequency and level" FAIL "no CAPTURING within 20 s: $(tr '\n' ' ' <"$work/tone.err")"
  stop_tap KILL
fi

echo "== 3. SIGTERM during capture"
if start_tap "$work/term.s16le" "$work/term.err"; then
  lines_before=$(wc -l <"$work/term.err" | tr -d ' ')
  stop_tap TERM
  status=$tap_status
  lines_after=$(wc -l <"$work/term.err" | tr -d ' ')
  if [ "$status" -eq 0 ] && [ "$lines_after" -eq "$lines_before" ]; then
    record "SIGTERM: status 0, no line added" PASS "status $status"
  else
    record "SIGTERM: status 0, no line added" FAIL "status $status, lines $lines_before then $lines_after"
  fi
else
  record "SIGTERM: status 0, no line added" FAIL "no CAPTURING within 20 s"
  stop_tap KILL
fi

echo "== 4. stdout closed by its reader, with a tone playing"
write_tone "$work/long.wav" 6 -12
afplay "$work/long.wav" &
player=$!
set +o pipefail
"$tap" 2>"$work/pipe.err" | head -c 32000 >/dev/null
statuses=("${PIPESTATUS[@]}")
set -o pipefail
wait "$player" || true
if [ "${statuses[0]}" -eq 141 ]; then
  record "closed stdout: ended by SIGPIPE" PASS "status ${statuses[0]} (128 + SIGPIPE)"
else
  record "closed stdout: ended by SIGPIPE" FAIL "status ${statuses[0]}; stderr: $(tr '\n' ' ' <"$work/pipe.err")"
fi

echo "== 5. output device switched during capture"
write_tone "$work/switch.wav" 20 -12
if start_tap "$work/switch.s16le" "$work/switch.err"; then
  afplay "$work/switch.wav" &
  player=$!
  echo "   a tone plays for 20 s: switch the output device now (Control Centre › Sound, or connect headphones),"
  read -r -p "   then press Enter once the tone plays on the new device " _
  bytes_at_switch=$(wc -c <"$work/switch.s16le" | tr -d ' ')
  sleep 3
  bytes_after=$(wc -c <"$work/switch.s16le" | tr -d ' ')
  wait "$player" || true
  if kill -0 "$tap_pid" 2>/dev/null; then
    stop_tap TERM
    ended="still capturing; stopped by SIGTERM with status $tap_status"
  else
    status=0
    wait "$tap_pid" || status=$?
    tap_pid=
    ended="ended on its own with status $status"
  fi
  record "output device switched" SEEN "$ended; $((bytes_after - bytes_at_switch)) bytes in the 3 s after (96000 is all of it); lines: $(tr '\n' ' ' <"$work/switch.err")"
else
  record "output device switched" FAIL "no CAPTURING within 20 s"
  stop_tap KILL
fi

if [ "$reset_permission" = yes ]; then
  echo "== 6. without the Screen Recording permission"
  tccutil reset ScreenCapture "$bundle_id"
  status=0
  "$tap" >/dev/null 2>"$work/permission.err" || status=$?
  expected=$(printf '%s\n' "ERR no screen-recording permission" \
    "HINT 请在 系统设置 › 隐私与安全性 › 屏幕录制 中允许 Tolvane，然后重新开始会议")
  if [ "$status" -eq 10 ] && [ "$(cat "$work/permission.err")" = "$expected" ]; then
    record "no permission: the two lines, status 10" PASS "status $status; the system's prompt should now be showing"
  else
    record "no permission: the two lines, status 10" FAIL "status $status; stderr: $(tr '\n' ' ' <"$work/permission.err")"
  fi
  echo "   allow $bundle_id in System Settings › Privacy & Security › Screen Recording again (it may ask to reopen)"
fi

echo
echo "Paste this into the issue:"
echo
echo "macOS $(sw_vers -productVersion) ($(sw_vers -buildVersion)), $(uname -m), $(sysctl -n machdep.cpu.brand_string 2>/dev/null || echo "cpu unknown"); commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo
echo "| check | result | seen |"
echo "| --- | --- | --- |"
printf '%s\n' "${rows[@]}"
echo
echo "captures and logs: $work"
[ "$failures" -eq 0 ]
