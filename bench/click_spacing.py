#!/usr/bin/env python3
"""Clicks once a second, heard by the tap and by a reference recorder of the same device.

  click_spacing.py make FILE COUNT
      writes one playback stream, raw s16le mono 48 kHz: 0.5 s of silence, then COUNT tone
      bursts exactly 1.000 s apart (8 ms each, starting at full amplitude, half full scale),
      their frequencies cycling through FREQS, then 1 s of silence.

  click_spacing.py run DIR TAP LENGTH_MS --ref COMMAND --player MS COMMAND
                       [--at MS NAME COMMAND]...
      starts the reference recorder (COMMAND: raw s16le mono 16 kHz on its stdout), then the
      tap; once the tap says CAPTURING, runs the player at MS and each action at its MS (all
      times after CAPTURING; sh -c, TAP_PID in the environment; actions end after 10 s, the
      player after LENGTH_MS). After LENGTH_MS everything it started is ended by pid. Writes
      DIR/tap.raw, DIR/ref.raw and DIR/run.json (when each read arrived, with the bytes so far,
      on the monotonic clock; when each action ran and how it ended; the tap's status lines).

  click_spacing.py analyse DIR COUNT
      finds every click in both recordings and prints the table (see bench/click_spacing.sh).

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
REAL_WINDOW_S = 2.0
CAPTURING_DEADLINE = 10.0
ACTION_TIMEOUT_S = 10


# --- make -----------------------------------------------------------------------------------

def make(path: str, count: int) -> None:
    total = int((LEAD_S + count + TAIL_S) * PLAY_RATE)
    samples = array.array("h", bytes(2 * total))
    burst = BURST_MS * PLAY_RATE // 1000
    for k in range(count):
        start = int(round((LEAD_S + k) * PLAY_RATE))
        step = 2 * math.pi * FREQS[k % len(FREQS)] / PLAY_RATE
        for i in range(burst):
            samples[start + i] = int(round(AMPLITUDE * 32767 * math.cos(step * i)))
    with open(path, "wb") as out:
        samples.tofile(out)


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
                env = dict(os.environ, TAP_PID=str(tap_pid))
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
    print("  click   Hz |  tap: at (s)  spacing  -real   moved | ref: spacing  real sp. | events in the spacing")
    d0 = None
    prev_tap = prev_ref = None
    offs = {"tap": [], "ref": [], "real": [], "tap-real": []}
    for k in sorted(set(tap_at) | set(ref_at)):
        for n, sample in enumerate(tap_at.get(k, [None])):
            t = sp = vs_real = moved = ref_sp = real_sp = None
            notes = []
            if sample is not None:
                t = sample / RATE
                if k in real:
                    d0 = t - real[k] if d0 is None else d0
                    moved = (t - real[k] - d0) * 1000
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


def main() -> None:
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("make")
    p.add_argument("file")
    p.add_argument("count", type=int)
    p = sub.add_parser("run")
    p.add_argument("dir")
    p.add_argument("tap")
    p.add_argument("length_ms", type=int)
    p.add_argument("--ref", required=True)
    p.add_argument("--player", nargs=2, required=True, metavar=("MS", "COMMAND"))
    p.add_argument("--at", nargs=3, action="append", default=[], metavar=("MS", "NAME", "COMMAND"))
    p = sub.add_parser("analyse")
    p.add_argument("dir")
    p.add_argument("count", type=int)
    args = parser.parse_args()
    if args.mode == "make":
        make(args.file, args.count)
    elif args.mode == "run":
        run(args)
    else:
        analyse(args.dir, args.count)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
