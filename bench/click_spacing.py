#!/usr/bin/env python3
"""Clicks once a second, heard by the tap and by a reference recorder of the same device.

  click_spacing.py make FILE COUNT [GAP_S]
      writes one playback stream, raw s16le mono 48 kHz: 0.5 s of silence, then COUNT tone
      bursts exactly GAP_S (1.000) s apart (8 ms each, starting at full amplitude, half full scale),
      their frequencies cycling through FREQS, then 1 s of silence.

  click_spacing.py run DIR TAP LENGTH_MS --ref COMMAND --player MS COMMAND
                       [--at MS NAME COMMAND]...
      starts the reference recorder (COMMAND: raw s16le mono 16 kHz on its stdout), then the
      tap; once the tap says CAPTURING, runs the player at MS and each action at its MS (all
      times after CAPTURING; sh -c, TAP_PID in the environment; actions end after 10 s, the
      player after LENGTH_MS). After LENGTH_MS everything it started is ended by pid. Writes
      DIR/tap.raw, DIR/ref.raw and DIR/run.json (when each read arrived, with the bytes so far,
      on the monotonic clock; when each action ran and how it ended; the tap's status lines).

  click_spacing.py plan (--event NAME | --random SEED [--count N] | --sequence NAME | --follow)
      prints what a run does, for click_spacing.sh (see plan() and the script's header).

  click_spacing.py analyse DIR COUNT
      finds every click in both recordings and prints the table (see bench/click_spacing.sh),
      then the figures against the goals.

  click_spacing.py follow DIR
      for a run whose clicks come every 100 ms on the default: the longest silence near each
      switch in each recording.

A click is found by its onset, to the sample: the first sample above a tenth of full scale
after 15 ms below it (short enough that a click written twice, even 30 ms apart, is seen
twice). Its frequency (Goertzel, the 6 ms after the onset) names it within the cycle; the
spacing from the click before says how many cycles passed, so a second lost or a second
repeated is still told apart.

The reference's real time: a read that arrives at time T with S samples so far says that
sample S was captured at T - S/16000 or before (arrivals are never early). A click at sample
s is dated s/16000 plus the least of these offsets over the reads of the next 2 s: the floor
of the delivery's delay, which steps up when the server stops producing (a suspend, a lost
stretch) and which a late lump (a frozen server catching up) does not move. Its spacings are
the time that really passed between clicks, as the tap's sample clock should show it."""
import argparse
import array
import json
import math
import os
import random
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clock_lag import child_of  # noqa: E402  (the tap runs under timeout(1))

RATE = 16000
PLAY_RATE = 48000
FREQS = (700, 1100, 1700, 2500, 3500)
BURST_MS = 8
AMPLITUDE = 0.5
LEAD_S, TAIL_S = 0.5, 1.0
THRESHOLD = 0.1 * 32768
QUIET = int(0.015 * RATE)
TONE_WINDOW = int(0.006 * RATE)
OFF_MS = 20.0  # one fragment
SPREAD_GOAL_MS = 20.0  # what a design that mixes by capture time must hold tap-ref to ...
SPREAD_AIM_MS = 5.0    # ... and what it aims at
REAL_WINDOW_S = 2.0
CAPTURING_DEADLINE = 10.0
ACTION_TIMEOUT_S = 10


# --- make -----------------------------------------------------------------------------------

def make(path: str, count: int, gap_s: float = 1.0) -> None:
    total = int((LEAD_S + count * gap_s + TAIL_S) * PLAY_RATE)
    samples = array.array("h", bytes(2 * total))
    burst = BURST_MS * PLAY_RATE // 1000
    for k in range(count):
        start = int(round((LEAD_S + k * gap_s) * PLAY_RATE))
        step = 2 * math.pi * FREQS[k % len(FREQS)] / PLAY_RATE
        for i in range(burst):
            samples[start + i] = int(round(AMPLITUDE * 32767 * math.cos(step * i)))
    with open(path, "wb") as out:
        samples.tofile(out)


# --- plan -----------------------------------------------------------------------------------

EVENT_AT_MS = 8000       # an event alone: 8 s after CAPTURING, then 15 s more of clicks
SEQUENCE_LEAD_MS = 10000  # a sequence starts 10 s after CAPTURING ...
SEQUENCE_TAIL_MS = 10000  # ... and clicks go on 10 s after its last event
PLAYER_MS = 1000
FOLLOW_GAP_S = 0.1  # --follow: clicks every 100 ms, on the default whichever it is ...
FOLLOW_FIRST_MS, FOLLOW_EVERY_MS, FOLLOW_SWITCHES = 5000, 3000, 8  # ... across 8 switches
FOLLOW_WINDOW_S = (-0.3, 1.0)  # where a switch's hole is looked for, from its pactl
QUIET_LEVEL = 64  # a sample this small counts as silence (the resampler's tails)
HEADSETS = {"plug-48k": (48000, 2, "float32le"), "plug-44k": (44100, 2, "float32le"),
            "plug-16k-mono": (16000, 1, "s16le"), "plug-44k-mono": (44100, 1, "float32le")}
ALONE = ("away", "back", "plug-48k", "plug-44k", "plug-16k-mono", "unplug", "suspend", "freeze", "tap-stop")
# A sequence first met on PipeWire as one of a series of random runs (the fifth), kept so that
# designs are compared under the same events; seconds from the first event.
PIPEWIRE_FIFTH = ((0.0, "away"), (4.0, "freeze", 1.06), (8.1, "back"), (14.1, "freeze", 1.27),
                  (18.4, "tap-stop", 1.2), (23.7, "away"), (27.5, "tap-stop", 1.03), (30.5, "back"),
                  (36.2, "away"), (40.2, "freeze", 1.04), (42.8, "plug-44k-mono"), (47.1, "away"),
                  (51.9, "unplug"), (54.9, "back"), (57.8, "away"), (60.8, "back"))


def make_default(sink: str) -> str:
    """Until the server says SINK is the default (PipeWire's answers "Not supported" for a
    sink its session manager has not taken in yet)."""
    return (f"i=0; until pactl set-default-sink {sink} 2>/dev/null && [ \"$(pactl get-default-sink)\" = {sink} ]; "
            f"do i=$((i + 1)); [ $i -lt 100 ] || exit 1; sleep 0.05; done")


def event_actions(kind: str, n: int, at_ms: int, headset: str, seconds: float = 1.0) -> list:
    """[(ms, name, command)] for one event; HEADSET: the sink a plug loads or an unplug takes."""
    name = f"{n:02d}:{kind}" + (f"-{seconds:g}s" if kind in ("freeze", "tap-stop", "suspend") else "")
    end = at_ms + int(round(seconds * 1000))
    if kind == "away":
        return [(at_ms, name, make_default("othersink"))]
    if kind == "back":
        return [(at_ms, name, make_default("tapsink"))]
    if kind in HEADSETS:
        rate, channels, sample = HEADSETS[kind]
        return [(at_ms, name, f"pactl load-module module-null-sink sink_name={headset} rate={rate} "
                              f"channels={channels} format={sample} norewinds=1 >/dev/null && "
                              + make_default(headset))]
    if kind == "unplug":
        return [(at_ms, name, "pactl unload-module \"$(pactl list short modules | "
                              f"awk '/sink_name={headset}[ \\t]/ {{print $1; exit}}')\"")]
    if kind == "freeze":
        return [(at_ms, name, 'kill -STOP "$SERVER_PID"'), (end, name, 'kill -CONT "$SERVER_PID"')]
    if kind == "tap-stop":
        return [(at_ms, name, 'kill -STOP "$TAP_PID"'), (end, name, 'kill -CONT "$TAP_PID"')]
    if kind == "suspend":
        # The default unless that is tapsink, which the clicks play on: PipeWire (0.3.65)
        # leaves a suspended sink's monitor silent afterwards for every recorder.
        memo = f'"$RUN_DIR/suspended.{n}"'
        return [(at_ms, name, f's=$(pactl get-default-sink); [ "$s" != tapsink ] || s=othersink; '
                              f'echo "$s" >{memo} && pactl suspend-sink "$s" 1 && echo "$s"'),
                (end, name, f'pactl suspend-sink "$(cat {memo})" 0')]
    raise ValueError(f"unknown event: {kind}")


def plan(args: argparse.Namespace) -> None:
    """Prints the plan click_spacing.sh runs: "clicks COUNT LENGTH_MS", then a line per command
    run before the tap starts ("pre", NAME, COMMAND) and per action (MS, NAME, COMMAND),
    tab-separated. Commands use $SERVER_PID, $TAP_PID and $RUN_DIR from their environment."""
    pre, actions = [], []
    if args.follow:
        for n in range(1, FOLLOW_SWITCHES + 1):
            actions += event_actions("away" if n % 2 else "back", n, FOLLOW_FIRST_MS + (n - 1) * FOLLOW_EVERY_MS, "")
        length_ms = actions[-1][0] + 5000
        print(f"clicks {int((length_ms - PLAYER_MS - 2000) / (FOLLOW_GAP_S * 1000))} {length_ms} follow")
        for ms, name, command in actions:
            print(f"{ms}\t{name}\t{command}")
        return
    if args.event:
        if args.event not in ALONE:
            raise SystemExit(f"unknown event {args.event} (one of: {', '.join(ALONE)})")
        if args.event in ("back", "suspend"):
            pre.append(("away", make_default("othersink")))
        if args.event == "unplug":
            pre += [(n, c) for _, n, c in event_actions("plug-48k", 0, 0, "headset1")]
        actions = event_actions(args.event, 1, EVENT_AT_MS, "headset1")
        last_ms = EVENT_AT_MS + 1000
        tail_ms = 15000 - 1000
    else:
        if args.sequence:
            if args.sequence != "pipewire-fifth":
                raise SystemExit(f"unknown sequence {args.sequence} (pipewire-fifth)")
            steps = PIPEWIRE_FIFTH
        else:
            steps = random_steps(args.random, args.count)
        plugged = 0
        for n, step in enumerate(steps, 1):
            at_ms = SEQUENCE_LEAD_MS + int(round(step[0] * 1000))
            plugged += step[1] in HEADSETS
            actions += event_actions(step[1], n, at_ms, f"headset{plugged}", *step[2:])
        last_ms = actions[-1][0]
        tail_ms = SEQUENCE_TAIL_MS
    length_ms = last_ms + tail_ms
    clicks = (length_ms - PLAYER_MS) // 1000 - 2
    # A frozen server holds the player back as long: the run waits for its last click.
    starts = {}
    for ms, name, command in actions:
        if "-STOP" in command:
            starts[name] = ms
        elif "-CONT" in command and name in starts and "SERVER_PID" in command:
            length_ms += ms - starts[name]
    print(f"clicks {clicks} {length_ms}")
    for name, command in pre:
        print(f"pre\t{name}\t{command}")
    for ms, name, command in sorted(actions, key=lambda a: a[0]):
        print(f"{ms}\t{name}\t{command}")


def random_steps(seed: int, count: int) -> list:
    """COUNT events 2.5-6 s apart, each of a kind drawn evenly from: a default switch (away
    or back), a headset (plugged in if none is, else unloaded), a suspend, a freeze, a stop
    of the tap. [(s from the first, kind, seconds)]."""
    rng = random.Random(seed)
    default, headset = "tapsink", False
    steps, t = [], 0.0
    for _ in range(count):
        kind = rng.choice(("switch", "headset", "suspend", "freeze", "tap-stop"))
        step = (round(t, 2), kind)
        if kind == "switch":
            kind = {"tapsink": "away", "othersink": "back"}.get(default) or rng.choice(("away", "back"))
            default = "othersink" if kind == "away" else "tapsink"
            step = (step[0], kind)
        elif kind == "headset" and not headset:
            step = (step[0], rng.choice(("plug-48k", "plug-44k", "plug-16k-mono")))
            default, headset = "headset", True
        elif kind == "headset":
            step = (step[0], "unplug")
            default = "?" if default == "headset" else default
            headset = False
        elif kind == "freeze":
            step += (round(rng.uniform(0.3, 1.5), 2),)
        elif kind == "tap-stop":
            step += (round(rng.uniform(0.3, 2.0), 2),)
        steps.append(step)
        t += rng.uniform(2.5, 6.0)
    return steps


# --- run ------------------------------------------------------------------------------------

class Recorder:
    """One child whose stdout is raw PCM: kept in a file, each read's arrival noted."""

    def __init__(self, command: list, path: str) -> None:
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.fd = self.proc.stdout.fileno()
        self.file = open(path, "wb")
        self.bytes = 0
        self.arrivals = []  # (monotonic time, bytes so far)
        self.err = b""
        self.open = {self.fd, self.proc.stderr.fileno()}

    def take(self, fd: int, now: float) -> bytes:
        data = os.read(fd, 65536)
        if not data:
            self.open.discard(fd)
        elif fd == self.fd:
            self.file.write(data)
            self.bytes += len(data)
            self.arrivals.append((now, self.bytes))
        else:
            self.err += data
        return data


def end_child(proc: subprocess.Popen, pid: int = 0) -> None:
    """SIGCONT first (a stopped child holds SIGTERM), then SIGTERM, then SIGKILL after 5 s."""
    for sig in (signal.SIGCONT, signal.SIGTERM):
        for target in {pid or proc.pid, proc.pid}:
            try:
                os.kill(target, sig)
            except ProcessLookupError:
                pass
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def run(args: argparse.Namespace) -> None:
    length = args.length_ms / 1000
    ref = Recorder(["timeout", "-s", "KILL", str(int(length + 30))] + ["sh", "-c", "exec " + args.ref],
                   os.path.join(args.dir, "ref.raw"))
    # The reference's stream is made before the tap's, so it hears everything the tap could.
    deadline = time.monotonic() + 10
    while not ref.arrivals and ref.fd in ref.open and time.monotonic() < deadline:
        for fd in select.select(list(ref.open), [], [], 0.05)[0]:
            ref.take(fd, time.monotonic())
    bound = int(length + CAPTURING_DEADLINE + 10)
    tap = Recorder(["timeout", "--foreground", "-s", "KILL", str(bound), args.tap], os.path.join(args.dir, "tap.raw"))
    tap_pid = child_of(tap.proc.pid, time.monotonic() + 5) or tap.proc.pid
    recorders = (ref, tap)
    captured = None
    due = [(int(ms) / 1000, name, command, ACTION_TIMEOUT_S) for ms, name, command in args.at]
    due.append((int(args.player[0]) / 1000, "player", args.player[1], int(length + 10)))
    due.sort(key=lambda item: item[0])
    actions = []
    notes = []
    ended = {}

    def poll(timeout: float) -> None:
        nonlocal captured
        fds = [fd for r in recorders for fd in r.open]
        if not fds:
            time.sleep(timeout)
            return
        ready = select.select(fds, [], [], timeout)[0]
        now = time.monotonic()
        # stderr before stdout, so that CAPTURING is seen before audio read in the same turn.
        for fd in sorted(ready, key=lambda fd: fd in (ref.fd, tap.fd)):
            who = ref if fd in (ref.fd, ref.proc.stderr.fileno()) else tap
            who.take(fd, now)
            if who is tap and captured is None and b"CAPTURING\n" in tap.err:
                captured = now
        for name, r in (("tap", tap), ("reference", ref)):
            if name not in ended and not r.open and captured is not None:
                ended[name] = now - captured

    deadline = time.monotonic() + CAPTURING_DEADLINE
    while captured is None and tap.open and time.monotonic() < deadline:
        poll(0.05)
    if captured is None:
        notes.append("no CAPTURING within 10 s")
    else:
        while True:
            elapsed = time.monotonic() - captured
            if elapsed >= length:
                break
            while due and due[0][0] <= elapsed:
                _, name, command, limit = due.pop(0)
                env = dict(os.environ, TAP_PID=str(tap_pid), RUN_DIR=args.dir)
                proc = subprocess.Popen(["timeout", str(limit), "sh", "-c", command], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                actions.append({"name": name, "command": command, "proc": proc,
                                "fired_ms": (time.monotonic() - captured) * 1000})
            for action in actions:
                if "ended_ms" not in action and action["proc"].poll() is not None:
                    action["ended_ms"] = (time.monotonic() - captured) * 1000
            next_due = min(due[0][0] if due else length, length)
            poll(max(0.0, min(next_due - (time.monotonic() - captured), 0.05)))
    end_child(tap.proc, tap_pid)
    end_child(ref.proc)
    for r in recorders:
        deadline = time.monotonic() + 2
        while r.open and time.monotonic() < deadline:
            for fd in select.select(list(r.open), [], [], 0.05)[0]:
                r.take(fd, time.monotonic())
        r.file.close()
    for action in actions:
        proc = action.pop("proc")
        if proc.poll() is None:
            end_child(proc)
        elif "ended_ms" not in action and captured is not None:
            action["ended_ms"] = (time.monotonic() - captured) * 1000
        output, _ = proc.communicate()
        action["status"] = proc.returncode
        action["output"] = output.decode(errors="replace").strip()
    base = captured if captured is not None else 0.0
    result = {
        "captured": captured is not None,
        "tap_status": tap.proc.returncode,
        "tap_stderr": tap.err.decode(errors="replace").splitlines(),
        "ref_status": ref.proc.returncode,
        "ref_stderr": ref.err.decode(errors="replace").splitlines(),
        "ended_early_s": ended,
        "tap_arrivals": [(t - base, b) for t, b in tap.arrivals],
        "ref_arrivals": [(t - base, b) for t, b in ref.arrivals],
        "actions": actions,
        "notes": notes,
    }
    with open(os.path.join(args.dir, "run.json"), "w") as out:
        json.dump(result, out)


# --- analyse --------------------------------------------------------------------------------

def load(path: str) -> array.array:
    samples = array.array("h")
    with open(path, "rb") as raw:
        data = raw.read()
    samples.frombytes(data[: len(data) - len(data) % 2])
    return samples


def goertzel(block, freq: float) -> float:
    coeff = 2 * math.cos(2 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    for x in block:
        s1, s2 = x + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def onsets(samples: array.array) -> list:
    """[(sample, frequency index or None, peak)] for every click."""
    found = []
    quiet = QUIET
    i, n = 0, len(samples)
    while i < n:
        x = samples[i]
        if -THRESHOLD <= x <= THRESHOLD:
            quiet += 1
            i += 1
            continue
        if quiet >= QUIET:
            block = samples[i: i + TONE_WINDOW]
            powers = sorted(((goertzel(block, f), k) for k, f in enumerate(FREQS)), reverse=True)
            name = powers[0][1] if powers[0][0] > 4 * powers[1][0] else None
            peak = max(abs(v) for v in samples[i: i + int(0.010 * RATE)])
            found.append((i, name, peak))
        quiet = 0
        i += 1
    return found


def number(clicks: list, count: int) -> list:
    """Gives each click the index of the burst it is: the frequency fixes it within the cycle,
    the spacing from the click before picks the cycle. [(sample, index, frequency index)]."""
    out = []
    cycle = len(FREQS)
    for sample, name, _ in clicks:
        if not out:
            index = name if name is not None else 0
        else:
            prev_sample, prev, _ = out[-1]
            seconds = (sample - prev_sample) / RATE
            if name is None:
                jump = max(0, round(seconds))
            else:
                base = (name - prev) % cycle
                jump = min((base + cycle * m for m in range(0, count // cycle + 2)), key=lambda j: abs(j - seconds))
            index = prev + jump
        out.append((sample, index, name))
    return out


def real_times(clicks: list, arrivals: list) -> dict:
    """index -> the reference's real time of that click (s after CAPTURING)."""
    reads = [(b // 2, t - (b // 2) / RATE) for t, b in arrivals]  # (samples so far, offset)
    out = {}
    j = 0
    for sample, index, _ in clicks:
        while j < len(reads) and reads[j][0] < sample:
            j += 1
        window = [off for end, off in reads[j:] if end <= sample + REAL_WINDOW_S * RATE] or \
                 [off for _, off in reads[j: j + 1]]
        if window:
            out.setdefault(index, sample / RATE + min(window))
    return out


def fmt(value, width: int, flag: bool = False) -> str:
    if value is None:
        return "-".rjust(width)
    return (f"{value:.1f}" + ("!" if flag else "")).rjust(width)


def analyse(directory: str, count: int) -> None:
    with open(os.path.join(directory, "run.json")) as f:
        info = json.load(f)
    tap = number(onsets(load(os.path.join(directory, "tap.raw"))), count)
    ref = number(onsets(load(os.path.join(directory, "ref.raw"))), count)
    real = real_times(ref, info["ref_arrivals"])
    tap_at, ref_at = {}, {}
    for clicks, at in ((tap, tap_at), (ref, ref_at)):
        for sample, index, _ in clicks:
            at.setdefault(index, []).append(sample)
    player = next((a for a in info["actions"] if a["name"] == "player"), None)
    groups = {}
    for a in info["actions"]:
        if a["name"] != "player":
            groups.setdefault(a["name"], []).append(a)

    played = str(count)
    if player is None or player.get("status") != 0 or "ended_ms" not in player:
        played += " queued, not all played (player status %s)" % (None if player is None else player.get("status"))
    heard = {who: {k for k in at if 0 <= k < count} for who, at in (("tap", tap_at), ("reference", ref_at))}
    print(f"  clicks played {played}; heard by the tap {len(heard['tap'])}, by the reference {len(heard['reference'])}")
    for who, clicks, at in (("tap", tap, tap_at), ("reference", ref, ref_at)):
        missing = sorted(set(range(count)) - heard[who])
        twice = sorted(k for k, samples in at.items() if len(samples) > 1)
        stray = sorted(k for k in at if not 0 <= k < count)
        unnamed = sum(1 for _, _, name in clicks if name is None)
        for text, items in (("missed", missing), ("heard more than once", twice), ("numbered outside the stream", stray)):
            if items:
                print(f"  {who} {text}: click {', '.join(map(str, items))}")
        if unnamed:
            print(f"  {who}: {unnamed} onset(s) of no clear frequency")

    def spacing_of(t_s):
        """k, the spacing k -> k+1 (in real time) that holds the time t_s."""
        before = [k for k, t in real.items() if t <= t_s]
        return max(before) if before else None

    marks = {}  # k -> the events in spacing k -> k+1
    spans = {}
    for name, acts in groups.items():
        first, last = spacing_of(acts[0]["fired_ms"] / 1000), spacing_of(acts[-1]["fired_ms"] / 1000)
        spans[name] = (first, last)
        if first is None or last is None:
            continue
        for k in range(first, last + 1):
            marks.setdefault(k, []).append(name)

    # One row per click heard (a click heard twice: a row each), in the order of the tap's
    # timeline; the spacings are to the click heard before it, by the same recorder.
    print("  click   Hz |  tap: at (s)  spacing  -real tap-ref | ref: spacing  real sp. | events in the spacing")
    prev_tap = prev_ref = None
    offs = {"tap": [], "ref": [], "real": [], "tap-real": []}
    for k in sorted(set(tap_at) | set(ref_at)):
        for n, sample in enumerate(tap_at.get(k, [None])):
            t = sp = vs_real = moved = ref_sp = real_sp = None
            notes = []
            if sample is not None:
                t = sample / RATE
                if k in real:
                    moved = (t - real[k]) * 1000
                if prev_tap is not None:
                    sp = (sample - prev_tap[1]) / RATE * 1000
                    if k != prev_tap[0] + 1:
                        notes.append(f"tap {prev_tap[0]}->{k}")
                    if k in real and prev_tap[0] in real and k != prev_tap[0]:
                        vs_real = sp - (real[k] - real[prev_tap[0]]) * 1000
            if n == 0 and k in ref_at and prev_ref is not None:
                ref_sp = (ref_at[k][0] - ref_at[prev_ref][0]) / RATE * 1000
                if k in real and prev_ref in real:
                    real_sp = (real[k] - real[prev_ref]) * 1000
                if k != prev_ref + 1:
                    notes.append(f"ref {prev_ref}->{k}")
            if n:
                notes.append("again")
            lo = min(x for x in (prev_tap[0] if prev_tap and sample is not None else None,
                                 prev_ref if n == 0 and k in ref_at else None, k) if x is not None)
            events = []
            for j in range(lo, k):
                events += [e for e in marks.get(j, []) if e not in events]
            tap_flag = sp is not None and abs(sp - 1000) > OFF_MS
            ref_flag = ref_sp is not None and abs(ref_sp - 1000) > OFF_MS
            real_flag = real_sp is not None and abs(real_sp - 1000) > OFF_MS
            vs_flag = vs_real is not None and abs(vs_real) > OFF_MS
            for key, flag, a, value in (("tap", tap_flag, prev_tap and prev_tap[0], sp),
                                        ("ref", ref_flag, prev_ref, ref_sp), ("real", real_flag, prev_ref, real_sp),
                                        ("tap-real", vs_flag, prev_tap and prev_tap[0], vs_real)):
                if flag:
                    offs[key].append(f"{a}->{k} {value:+.1f}" if key == "tap-real" else f"{a}->{k} {value:.1f}")
            at_text = "-".rjust(12) if t is None else f"{t:12.3f}"
            print(f"  {k:5d} {FREQS[k % len(FREQS)]:4d} | {at_text} {fmt(sp, 8, tap_flag)} {fmt(vs_real, 6, vs_flag)}"
                  f" {fmt(moved, 7)} | {fmt(ref_sp, 12, ref_flag)} {fmt(real_sp, 9, real_flag)} | "
                  + "; ".join(events + notes))
            if sample is not None:
                prev_tap = (k, sample)
        if k in ref_at:
            prev_ref = k
    print(f"  tap spacings off 1000 ms by over {OFF_MS:.0f} ms: {', '.join(offs['tap']) or 'none'}")
    print(f"  reference spacings (its samples) off 1000 ms: {', '.join(offs['ref']) or 'none'}")
    print(f"  real spacings (the reference's arrivals) off 1000 ms: {', '.join(offs['real']) or 'none'}")
    print(f"  tap spacings off the real one by over {OFF_MS:.0f} ms: {', '.join(offs['tap-real']) or 'none'}")

    print("  events: fired at (ms after CAPTURING), the spacing(s) k->k+1 they fell in (real time), "
          "tap / ref / real spacing ms")

    def gap(at, k):
        if k in at and k + 1 in at:
            return f"{(at[k + 1][0] - at[k][-1]) / RATE * 1000:.1f}"
        return "-"
    for name, acts in groups.items():
        first, last = spans[name]
        when = f"{acts[0]['fired_ms']:.0f}" + (f"-{acts[-1]['fired_ms']:.0f}" if len(acts) > 1 else "")
        parts = []
        if first is None:
            parts.append("before the first click")
        else:
            for k in range(first, last + 1):
                if k + 1 not in tap_at and k + 1 not in ref_at:
                    parts.append(f"after click {k}: neither recorder heard click {k + 1}")
                    continue
                real_text = f"{(real[k + 1] - real[k]) * 1000:.1f}" if k in real and k + 1 in real else "-"
                parts.append(f"{k}->{k + 1}: {gap(tap_at, k)} / {gap(ref_at, k)} / {real_text}")
        bad = "; ".join(f"'{a['command']}' ended {a['status']}: {a['output']}" for a in acts if a.get("status"))
        print(f"    {name:<11} {when:>11}  " + " | ".join(parts) + (f"  [{bad}]" if bad else ""))
    others = [line for line in info["tap_stderr"] if line != "CAPTURING" and not line.startswith("READY ")]
    print(f"  tap status {info['tap_status']}" + (f"; tap said: {' / '.join(others)}" if others else "") +
          (f"; ended early (s): {info['ended_early_s']}" if info["ended_early_s"] else "") +
          ("".join(f"; {note}" for note in info["notes"])))
    against_goals(tap_at, ref_at, real, groups, count, player)


def against_goals(tap_at: dict, ref_at: dict, real: dict, groups: dict, count: int, player) -> None:
    """The figures a design is judged by, beside their goals: every click the reference heard
    is heard once by the tap, and the tap's time of a click (CAPTURING + its sample / 16000)
    less its real time (the reference's) stays within SPREAD_GOAL_MS over the run."""
    heard_ref = {k for k in ref_at if 0 <= k < count}
    heard_tap = {k for k in tap_at if 0 <= k < count}
    once = {k for k in heard_ref if len(tap_at.get(k, ())) == 1}
    missed = sorted(heard_ref - heard_tap)
    twice = sorted(k for k in heard_tap if len(tap_at[k]) > 1)
    played = count if player is not None and player.get("status") == 0 else f"{count} queued"
    diff = {k: (tap_at[k][0] / RATE - real[k]) * 1000 for k in sorted(heard_tap) if k in real}
    print("  against the goals")
    print(f"    clicks played {played}, heard by the reference {len(heard_ref)}, by the tap {len(heard_tap)}; "
          f"heard once by the tap {len(once)} of the reference's {len(heard_ref)}"
          + (f" (missed {', '.join(map(str, missed))})" if missed else "")
          + (f" (twice {', '.join(map(str, twice))})" if twice else "")
          + f"   goal: all {len(heard_ref)} " + ("met" if len(once) == len(heard_ref) else "NOT MET"))
    if not diff:
        print("    tap-ref: no click heard by both")
        print(f"summary played={played} ref={len(heard_ref)} tap={len(heard_tap)} once={len(once)} spread=- step=-")
        return
    lo, hi = min(diff.values()), max(diff.values())
    spread = hi - lo
    verdict = "met" if spread <= SPREAD_AIM_MS else "within the limit" if spread <= SPREAD_GOAL_MS else "NOT MET"
    print(f"    tap-ref per click: {lo:+.1f} to {hi:+.1f} ms, spread {spread:.1f} ms   "
          f"goal: within {SPREAD_GOAL_MS:.0f} ms, aim {SPREAD_AIM_MS:.0f} ms: {verdict}")
    # The step an event made: the difference at the last click heard before its first action
    # and at the first click after its last action (real times).
    print("    steps at the events (tap-ref just before -> just after, ms; clicks the tap missed between):")
    steps, during = [], []
    for name, acts in groups.items():
        begin = acts[0]["fired_ms"] / 1000
        end = max(max(a["fired_ms"], a.get("ended_ms", a["fired_ms"])) for a in acts) / 1000
        before = [k for k in diff if real[k] < begin]
        after = [k for k in diff if real[k] > end]
        if not before or not after:
            print(f"      {name:<18} at {begin:6.2f} s: no click heard on both sides")
            continue
        a, b = before[-1], after[0]
        step = diff[b] - diff[a]
        lost = [k for k in range(a + 1, b) if k in heard_ref and k not in heard_tap]
        steps.append((abs(step), step, name))
        # A click that sounded while the event lasted (a suspend, a freeze) can stand apart
        # from both sides.
        inside = [(abs(diff[k] - diff[a]), diff[k] - diff[a], k) for k in range(a + 1, b) if k in diff]
        worst = max(inside) if inside else None
        if worst is not None and worst[0] > abs(step) + 1.0:
            during.append((worst[0], worst[1], name))
        print(f"      {name:<18} at {begin:6.2f} s: clicks {a}->{b} {diff[a]:+7.1f} -> {diff[b]:+7.1f}  "
              f"step {step:+6.1f}" + (f"  during: {worst[1]:+.1f} (click {worst[2]})" if inside else "")
              + (f"  missed {', '.join(map(str, lost))}" if lost else ""))
    quiet = [(abs(diff[b] - diff[a]), diff[b] - diff[a], a, b) for a, b in zip(diff, list(diff)[1:])
             if not any(real[a] < max(x["fired_ms"] for x in acts) / 1000 + 1 and
                        real[b] > acts[0]["fired_ms"] / 1000 for acts in groups.values())]
    largest = max(steps) if steps else None
    calm = max(quiet) if quiet else None
    inner = max(during) if during else None
    print("    largest step at an event: " + (f"{largest[1]:+.1f} ms at {largest[2]}" if largest else "-")
          + (f"; within an event, beyond its step: {inner[1]:+.1f} ms at {inner[2]}" if inner else "")
          + "; largest between neighbouring clicks away from events: "
          + (f"{calm[1]:+.1f} ms ({calm[2]}->{calm[3]})" if calm else "-"))
    print(f"summary played={played} ref={len(heard_ref)} tap={len(heard_tap)} once={len(once)} "
          f"spread={spread:.1f} step=" + (f"{largest[1]:+.1f}@{largest[2]}" if largest else "-")
          + (f" during={inner[1]:+.1f}@{inner[2]}" if inner else "")
          + (f" calm={calm[1]:+.1f}" if calm else ""))


def longest_quiet(samples: array.array, first: int, last: int) -> tuple:
    """(length, start) in samples of the longest run within [first, last) at most QUIET_LEVEL."""
    best, best_at, run = 0, first, 0
    for i in range(max(0, first), min(last, len(samples))):
        if -QUIET_LEVEL <= samples[i] <= QUIET_LEVEL:
            run += 1
            if run > best:
                best, best_at = run, i - run + 1
        else:
            run = 0
    return best, best_at


def analyse_follow(directory: str) -> None:
    """Per default switch: the longest silence near it in the tap's output and in a parec of
    @DEFAULT_MONITOR@, with clicks every 100 ms on the default (about 92 ms between two)."""
    with open(os.path.join(directory, "run.json")) as f:
        info = json.load(f)
    tap = load(os.path.join(directory, "tap.raw"))
    ref = load(os.path.join(directory, "ref.raw"))
    # The reference's sample s is at s / 16000 plus the least offset of the reads so far.
    reads = [(b // 2, t - (b // 2) / RATE) for t, b in info["ref_arrivals"]]
    gap_ms = (FOLLOW_GAP_S - BURST_MS / 1000) * 1000
    print(f"  longest silence (|x| <= {QUIET_LEVEL}) from {FOLLOW_WINDOW_S[0]:+.1f} to "
          f"{FOLLOW_WINDOW_S[1]:+.1f} s of each switch, ms (between two clicks: {gap_ms:.0f}):")
    print("    switch              at (s)     tap  (at s)   parec @DEFAULT_MONITOR@  (at s)")
    worst = {"tap": 0.0, "ref": 0.0}
    for a in info["actions"]:
        if a["name"] == "player":
            continue
        t = a["fired_ms"] / 1000
        lo, hi = t + FOLLOW_WINDOW_S[0], t + FOLLOW_WINDOW_S[1]
        n, at = longest_quiet(tap, int(lo * RATE), int(hi * RATE))
        offsets = [off for end, off in reads if end / RATE + off <= t] or [reads[0][1] if reads else 0.0]
        offset = min(offsets)
        m, at_ref = longest_quiet(ref, int((lo - offset) * RATE), int((hi - offset) * RATE))
        worst["tap"] = max(worst["tap"], n / RATE * 1000)
        worst["ref"] = max(worst["ref"], m / RATE * 1000)
        print(f"    {a['name']:<18} {t:7.2f} {n / RATE * 1000:7.1f}  ({at / RATE:6.2f})  "
              f"{m / RATE * 1000:13.1f}  ({at_ref / RATE + offset:6.2f})")
    print(f"    longest: tap {worst['tap']:.1f} ms, parec {worst['ref']:.1f} ms")
    print(f"summary follow tap={worst['tap']:.1f} parec={worst['ref']:.1f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("make")
    p.add_argument("file")
    p.add_argument("count", type=int)
    p.add_argument("gap_s", type=float, nargs="?", default=1.0)
    p = sub.add_parser("run")
    p.add_argument("dir")
    p.add_argument("tap")
    p.add_argument("length_ms", type=int)
    p.add_argument("--ref", required=True)
    p.add_argument("--player", nargs=2, required=True, metavar=("MS", "COMMAND"))
    p.add_argument("--at", nargs=3, action="append", default=[], metavar=("MS", "NAME", "COMMAND"))
    p = sub.add_parser("plan")
    mode = p.add_mutually_exclusive_group(required=True)
    mode.add_argument("--event", choices=ALONE)
    mode.add_argument("--random", type=int, metavar="SEED")
    mode.add_argument("--sequence", choices=("pipewire-fifth",))
    mode.add_argument("--follow", action="store_true")
    p.add_argument("--count", type=int, default=12)
    p = sub.add_parser("analyse")
    p.add_argument("dir")
    p.add_argument("count", type=int)
    p = sub.add_parser("follow")
    p.add_argument("dir")
    args = parser.parse_args()
    if args.mode == "make":
        make(args.file, args.count, args.gap_s)
    elif args.mode == "run":
        run(args)
    elif args.mode == "plan":
        plan(args)
    elif args.mode == "follow":
        analyse_follow(args.dir)
    else:
        analyse(args.dir, args.count)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
