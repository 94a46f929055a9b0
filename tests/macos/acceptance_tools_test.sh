#!/usr/bin/env bash
# The acceptance run's own tools, checked on known processes and signals where no Mac is,
# so that the one run on a Mac measures the tap and not its tools:
#   with_limit.pl       its limit, the statuses it reports, SIGTERM passed on, a whole
#                       process group ended
#   tone.pl             a 1 kHz tone at its level passes, each kind of wrong one fails; its
#                       WAV file holds that tone
#   acceptance_host.c   the status file for a tap that exits and for one it stops
# Linux only (it reads /proc).
#
#   acceptance_tools_test.sh <source root>
set -u
root=${1:?source root}
limit=$root/tests/macos/with_limit.pl
tone=$root/tests/macos/tone.pl
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

# expect <what> <expected> <seen>
expect() {
  if [ "$2" = "$3" ]; then
    echo "ok      $1"
  else
    echo "FAILED  $1: expected '$2', seen '$3'"
    failed=1
  fi
}

# gone <pid>: yes once the process is gone or a zombie (within 10 s), else no.
gone() {
  local tries=0
  while [ -e "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; do
    [ "$tries" -lt 100 ] || { echo no; return; }
    sleep 0.1
    tries=$((tries + 1))
  done
  echo yes
}

# wait_file <file>: until it has something in it (10 s at most).
wait_file() {
  local tries=0
  until [ -s "$1" ] || [ "$tries" -ge 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
}

echo "== with_limit.pl"
started=$SECONDS
"$limit" 1 sleep 60
expect "a command over its limit: 124" 124 $?
expect "... ended within 5 s of the limit" yes "$([ $((SECONDS - started)) -le 6 ] && echo yes || echo no)"
"$limit" 10 sh -c 'exit 3'
expect "the command's status passed through" 3 $?
"$limit" 10 sh -c 'kill -PIPE $$'
expect "an end by signal n as 128 + n" 141 $?
"$limit" 10 "$scratch/no-such-command" 2>/dev/null
expect "a command that cannot start: 127" 127 $?
# shellcheck disable=SC2016 # $$ and $0 are the child shell's
"$limit" 60 sh -c 'echo $$ >"$0"; exec sleep 60' "$scratch/child.pid" &
helper=$!
wait_file "$scratch/child.pid"
kill -TERM "$helper"
wait "$helper"
expect "SIGTERM to it reaches the command" 143 $?
expect "... and the command is gone" yes "$(gone "$(cat "$scratch/child.pid")")"
# shellcheck disable=SC2016 # $! and $0 are the child shell's
"$limit" 1 sh -c 'trap "" TERM; sleep 60 & echo $! >"$0"; wait' "$scratch/grandchild.pid"
expect "a command deaf to SIGTERM is still ended: 124" 124 $?
expect "... with what it started" yes "$(gone "$(cat "$scratch/grandchild.pid")")"

echo "== tone.pl"
# raw arguments (seconds, level, frequencies) | the level checked for | tone.pl check's status
while IFS='|' read -r signal level want what; do
  # shellcheck disable=SC2086 # the signal's fields are words
  perl "$tone" raw "$scratch/capture.pcm" $signal
  perl "$tone" check "$scratch/capture.pcm" "$level" >/dev/null
  expect "$what" "$want" $?
done <<'CASES'
3 -12 1000|-12|0|a 1 kHz tone at the level checked for passes
3 -12 1001.5|-12|0|1.5 Hz off, between two bins, passes
3 -12 1003|-12|1|3 Hz off fails
3 -12 500|-12|1|another frequency fails
3 -12 1000 3000|-12|1|half the energy at another frequency fails
3 -16 1000|-12|1|4 dB low fails
3 -9.5 1000|-12|0|2.5 dB high passes
0.9 -12 1000|-12|1|less than a second fails
CASES
perl "$tone" raw "$scratch/capture.pcm" 3 -12 1000
expect "its figures for a 1 kHz tone at -12 dBFS" "1000.0 Hz, 1.000 of the energy within 1000 ± 2 Hz, -12.0 dBFS" \
  "$(perl "$tone" check "$scratch/capture.pcm" -12)"
# The loudest second is judged: 2 s of silence, then the tone.
head -c 64000 /dev/zero >"$scratch/late.pcm"
perl "$tone" raw "$scratch/tone.pcm" 1.5 -12 1000
cat "$scratch/tone.pcm" >>"$scratch/late.pcm"
perl "$tone" check "$scratch/late.pcm" -12 >/dev/null
expect "a tone after 2 s of silence passes" 0 $?
perl "$tone" wav "$scratch/tone.wav" 2 -12
expect "the WAV file: header and 2 s of 48 kHz stereo 16-bit" "RIFF WAVE $((44 + 2 * 48000 * 4))" \
  "$(head -c 4 "$scratch/tone.wav") $(tail -c +9 "$scratch/tone.wav" | head -c 4) $(wc -c <"$scratch/tone.wav")"
# Its left channel, every third frame (48 kHz to 16 kHz: nothing above 8 kHz to fold back).
perl -e 'local $/; open(my $in, "<:raw", $ARGV[0]) or die; my @s = unpack("s<*", substr(<$in>, 44));
  print pack("s<*", map { $s[6 * $_] } 0 .. int(@s / 6) - 1)' "$scratch/tone.wav" >"$scratch/wav.pcm"
perl "$tone" check "$scratch/wav.pcm" -12 >/dev/null
expect "... holding a 1 kHz tone at -12 dBFS" 0 $?

echo "== acceptance_host.c"
if ! "${CC:-cc}" -std=c11 -Wall -Wextra -Werror -o "$scratch/host" "$root/tests/macos/acceptance_host.c"; then
  expect "acceptance_host.c compiles" yes no
else
  printf '#!/bin/sh\necho pcm\nexit 10\n' >"$scratch/exits"
  printf '#!/bin/sh\nexec sleep 60\n' >"$scratch/stays"
  chmod +x "$scratch/exits" "$scratch/stays"
  "$scratch/host" "$scratch/exits" 20 "$scratch/exits.status" >"$scratch/exits.out"
  expect "a tap that exits: its status, its stdout passed on" "0 status 10 pcm" \
    "$? $(cat "$scratch/exits.status") $(cat "$scratch/exits.out")"
  started=$SECONDS
  "$scratch/host" "$scratch/stays" 1 "$scratch/stays.status"
  expect "a tap still running after 1 s: SIGTERM" "0 signal 15" "$? $(cat "$scratch/stays.status")"
  expect "... within 5 s" yes "$([ $((SECONDS - started)) -le 5 ] && echo yes || echo no)"
  "$scratch/host" "$scratch/no-such-tap" 1 "$scratch/none.status"
  expect "a tap that cannot start: 127" "0 status 127" "$? $(cat "$scratch/none.status")"
  "$scratch/host" 2>/dev/null
  expect "a wrong command line: 64" 64 $?
fi
exit $failed
