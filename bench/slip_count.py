#!/usr/bin/env python3
"""Counts one-sample slips (a repeated or a dropped sample) in a recording of a steady tone,
raw s16le mono 16 kHz PCM, from the tone's phase alone.

Each block of --block samples is fitted with the tone (least squares on cos and sin at
--freq). Between two blocks the phase advances by the tone's own amount, plus a constant
from any frequency offset (the running median of the advances, taken out); a slip is a step
of 2*pi*freq/16000 on top, 22.5 degrees at 1 kHz: a repeated sample delays the tone (a step
back), a dropped one advances it. A slip inside a block splits its step between that block's
two advances, so consecutive steps of more than 1/8 of a slip are added up (with the advance
on either side) and the sum is rounded to whole samples. What is left after rounding, and
the largest advance below 1/8 of a slip, is the largest step NOT counted: the margin.

A block whose fitted level is more than 1 dB off the tone's median level is not the tone (a
gap, silence, a partial dropout); a slip lowers a block's level by 0.2 dB at most. No step
is counted across such blocks: they are reported as spans, the leading and trailing ones
apart from the dropouts inside.

The 10 ms default block keeps two thirds of the advances clean even at 16 slips a second
(a device 1000 ppm off), which the running median needs to find the offset between them.

Usage: slip_count.py FILE [--freq 1000] [--start S] [--end S] [--block 160] [--all]
       slip_count.py --self-test
The last line printed is "summary key=value ..." for scripts."""
import argparse
import array
import math
import operator
import random
import statistics
import sys

RATE = 16000
LEVEL_DB = 1.0
MEDIAN_SPAN = 300  # advances (3 s at 10 ms): short against any crystal's change


def wrap(angle):
    return (angle + math.pi) % (2 * math.pi) - math.pi


def fit_blocks(samples, freq, block):
    """The tone's amplitude and phase in each whole block, on a basis that starts at each block."""
    w = 2 * math.pi * freq / RATE
    cos_b = [math.cos(w * m) for m in range(block)]
    sin_b = [math.sin(w * m) for m in range(block)]
    scc = sum(c * c for c in cos_b)
    sss = sum(s * s for s in sin_b)
    scs = sum(c * s for c, s in zip(cos_b, sin_b))
    det = scc * sss - scs * scs
    out = []
    for k in range(len(samples) // block):
        xs = samples[k * block:(k + 1) * block]
        c = sum(map(operator.mul, xs, cos_b))
        s = sum(map(operator.mul, xs, sin_b))
        a = (sss * c - scs * s) / det
        b = (scc * s - scs * c) / det
        # x = a cos + b sin = A cos(w m + phase)
        out.append((math.hypot(a, b), math.atan2(-b, a)))
    return out


def spans(flags, block, offset):
    """Runs of True in flags as (start s, end s)."""
    runs, begin = [], None
    for k, flag in enumerate(flags + [False]):
        if flag and begin is None:
            begin = k
        elif not flag and begin is not None:
            runs.append((offset + begin * block / RATE, offset + k * block / RATE))
            begin = None
    return runs


def analyse(samples, freq=1000.0, block=160, offset=0.0):
    w = 2 * math.pi * freq / RATE
    fits = fit_blocks(samples, freq, block)
    result = {"offset": offset, "seconds": len(fits) * block / RATE, "repeats": [], "drops": [], "multi": [],
              "uncounted": (0.0, None), "level_dbfs": None, "leading": 0.0, "trailing": 0.0,
              "dropouts": []}
    audible = [a for a, _ in fits if a > 32768 * 10 ** (-60 / 20)]
    if not audible:
        return result
    level = statistics.median(audible)
    result["level_dbfs"] = 20 * math.log10(level / 32768)
    on = [a > 0 and abs(20 * math.log10(a / level)) <= LEVEL_DB for a, _ in fits]
    off = spans([not x for x in on], block, offset)
    if off and not on[0]:
        result["leading"] = off[0][1] - off[0][0]
        off = off[1:]
    if off and not on[-1]:
        result["trailing"] = off[-1][1] - off[-1][0]
        off = off[:-1]
    result["dropouts"] = off

    # Advance k is from block k to block k+1, both the tone.
    ks = [k for k in range(len(fits) - 1) if on[k] and on[k + 1]]
    adv = [wrap(fits[k + 1][1] - fits[k][1] - w * block) for k in ks]
    step = [0.0] * len(adv)
    for i0 in range(0, len(adv), 100):
        lo = max(0, i0 + 50 - MEDIAN_SPAN // 2)
        bias = statistics.median(adv[lo:lo + MEDIAN_SPAN])
        for i in range(i0, min(i0 + 100, len(adv))):
            step[i] = wrap(adv[i] - bias)

    flagged = [abs(s) >= w / 8 for s in step]
    used = [False] * len(step)
    largest, largest_at = 0.0, None
    i = 0
    while i < len(step):
        if not flagged[i]:
            i += 1
            continue
        j = i
        while j + 1 < len(step) and flagged[j + 1] and ks[j + 1] == ks[j] + 1:
            j += 1
        group = list(range(i, j + 1))
        # The parts of a split step below the flag threshold sit on either side.
        if i > 0 and not used[i - 1] and not flagged[i - 1] and ks[i - 1] == ks[i] - 1:
            group.insert(0, i - 1)
        if j + 1 < len(step) and not flagged[j + 1] and ks[j + 1] == ks[j] + 1:
            group.append(j + 1)
        for g in group:
            used[g] = True
        total = sum(step[g] for g in group)
        n = round(total / w)
        peak = max(group, key=lambda g: abs(step[g]))
        at = offset + (ks[peak] + 1) * block / RATE
        (result["drops"] if n > 0 else result["repeats"]).extend([at] * abs(n))
        if abs(n) > 1:
            result["multi"].append((at, n))
        if abs(total - n * w) > largest:
            largest, largest_at = abs(total - n * w), at
        i = j + 1
    for g in range(len(step)):
        if not used[g] and abs(step[g]) > largest:
            largest, largest_at = abs(step[g]), offset + (ks[g] + 1) * block / RATE
    result["uncounted"] = (largest, largest_at)
    return result


def read_pcm(path, start, end):
    data = array.array("h")
    with open(path, "rb") as f:
        raw = f.read()
    data.frombytes(raw[:len(raw) - len(raw) % 2])
    if sys.byteorder == "big":
        data.byteswap()
    first = int(start * RATE)
    last = len(data) if end is None else min(len(data), int(end * RATE))
    return data[first:last]


def times(ts, limit=10):
    shown = " ".join(f"{t:.2f}" for t in ts[:limit])
    return shown + (f" ... ({len(ts) - limit} more)" if len(ts) > limit else "")


def report(path, result, freq, block, show_all):
    w_deg = 360.0 * freq / RATE
    level = result["level_dbfs"]
    print(f"{path}: {result['seconds']:.1f} s in {block}-sample blocks, tone at "
          + (f"{level:.1f} dBFS" if level is not None else "no level (no tone found)"))
    limit = None if show_all else 10
    for name in ("repeats", "drops"):
        ts = result[name]
        rate = len(ts) / result["seconds"] if result["seconds"] else 0.0
        label = "repeated" if name == "repeats" else "dropped"
        print(f"  {label} samples: {len(ts)} ({rate:.2f}/s)" + (f" at {times(ts, limit or len(ts))} s" if ts else ""))
        if len(ts) > 20:
            per_minute = [0] * (int(result["seconds"] // 60) + 1)
            for t in ts:
                per_minute[min(len(per_minute) - 1, int((t - result["offset"]) // 60))] += 1
            print(f"    per minute: {' '.join(map(str, per_minute))}")
    if result["multi"]:
        print("  steps of more than one sample (counted above): "
              + " ".join(f"{n:+d}@{t:.2f}s" for t, n in result["multi"][:limit]))
    largest, at = result["uncounted"]
    print(f"  largest step not counted: {math.degrees(largest):.4f} deg"
          + (f" at {at:.2f} s" if at is not None and math.degrees(largest) >= 0.00005 else "")
          + f" (a slip is {w_deg:.2f} deg, counted from {w_deg / 2:.2f})")
    drop_s = sum(b - a for a, b in result["dropouts"])
    print(f"  off the tone's level: leading {result['leading']:.2f} s, trailing {result['trailing']:.2f} s, "
          f"{len(result['dropouts'])} dropouts inside ({drop_s:.3f} s)"
          + (": " + " ".join(f"{a:.2f}-{b:.2f}" for a, b in result["dropouts"][:limit]) if result["dropouts"] else ""))
    print(f"summary repeats={len(result['repeats'])} drops={len(result['drops'])} multi={len(result['multi'])} "
          f"uncounted_deg={math.degrees(largest):.4f} dropouts={len(result['dropouts'])} dropout_s={drop_s:.3f} "
          f"leading_s={result['leading']:.2f} seconds={result['seconds']:.1f}")


def synthesise(seconds, freq, ppm, events, lead, gap, rng):
    """A tone at freq * (1 + ppm/1e6), `lead` s of silence first, `gap` = (at s, length s)
    of silence inserted, and events {output index: +1 drop / -1 repeat}."""
    w = 2 * math.pi * freq * (1 + ppm * 1e-6) / RATE
    amp = 32767 * 10 ** (-6 / 20)
    out = array.array("h")
    gap_from, gap_to = int(gap[0] * RATE), int((gap[0] + gap[1]) * RATE)
    src = 0
    for j in range(int(seconds * RATE)):
        if j < lead * RATE or gap_from <= j < gap_to:
            out.append(0)
            continue
        kind = events.get(j, 0)
        src += kind  # a drop skips one source sample, a repeat plays the last one again
        out.append(int(round(amp * math.cos(w * src + 0.7) + rng.uniform(-0.5, 0.5))))
        src += 1
    return out


def self_test(freq, block):
    rng = random.Random(7)
    s = RATE
    events = {int(2.0003 * s): -1, int(3.5 * s) + 37: -1, int(5.01 * s): +1,
              6 * s: +1,  # on a block boundary
              7 * s + 80: -1, 7 * s + 180: -1}  # in adjacent blocks: one step of two
    for j in range(9 * s, 13 * s, 1000):  # 16 a second, as at 1000 ppm
        events[j + 3] = +1
    for j in range(14 * s, 16 * s, 3200):
        events[j + 101] = -1
    events[int(18.5 * s) + 5] = +1
    events[int(18.5 * s) + 5 + 2 * block] = -1  # a drop and a repeat two blocks apart
    expect_drops = sorted(j / s for j, k in events.items() if k > 0)
    expect_repeats = sorted(j / s for j, k in events.items() if k < 0)
    ok = True
    for ppm in (0.0, 1000.0, -1000.0):
        samples = synthesise(20.0, freq, ppm, events, lead=0.25, gap=(17.0, 0.3), rng=rng)
        result = analyse(samples, freq, block)
        problems = []
        for name, expected in (("drops", expect_drops), ("repeats", expect_repeats)):
            found = result[name]
            if len(found) != len(expected):
                problems.append(f"{len(found)} {name} found, {len(expected)} put in")
            elif any(abs(a - b) > 2 * block / RATE for a, b in zip(found, expected)):
                problems.append(f"{name} misplaced: {times(found)} against {times(expected)}")
        if len(result["dropouts"]) != 1 or abs(result["dropouts"][0][0] - 17.0) > 0.02 \
                or abs(result["dropouts"][0][1] - 17.3) > 0.02:
            problems.append(f"dropouts {result['dropouts']}, one at 17.00-17.30 put in")
        if abs(result["leading"] - 0.25) > 0.02:
            problems.append(f"leading silence {result['leading']:.2f} s, 0.25 put in")
        margin = math.degrees(result["uncounted"][0])
        if margin > 360.0 * freq / RATE / 8:
            problems.append(f"an uncounted step of {margin:.3f} deg")
        status = "ok" if not problems else "FAILED: " + "; ".join(problems)
        print(f"self-test at {ppm:+.0f} ppm: {len(result['drops'])} drops, {len(result['repeats'])} repeats, "
              f"{len(result['dropouts'])} dropout, largest uncounted {margin:.4f} deg: {status}")
        ok = ok and not problems
    print("self-test " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("file", nargs="?")
    parser.add_argument("--freq", type=float, default=1000.0)
    parser.add_argument("--start", type=float, default=0.0, help="seconds into the file")
    parser.add_argument("--end", type=float, default=None, help="seconds into the file")
    parser.add_argument("--block", type=int, default=160)
    parser.add_argument("--all", action="store_true", help="list every slip's time")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test(args.freq, args.block)
    if not args.file:
        parser.error("a file, or --self-test")
    samples = read_pcm(args.file, args.start, args.end)
    report(args.file, analyse(samples, args.freq, args.block, args.start), args.freq, args.block, args.all)
    return 0


if __name__ == "__main__":
    sys.exit(main())
