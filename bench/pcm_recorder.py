#!/usr/bin/env python3
"""Runs a PCM source (the tap, or parec beside it) for SECONDS, then SIGINT; kills it if it
has not ended 10 s later. Saves its stdout to PREFIX.pcm and its stderr to PREFIX.err, each
line stamped on arrival, and writes PREFIX.lag: the lag at 30 s and at the stop, in ms.

The lag at monotonic time T is (T - origin) - samples so far / 16000, where the origin is when
the CAPTURING line arrived (the first byte for a source that writes none). Each read is
stamped here, as it arrives, on CLOCK_MONOTONIC (the clock the tap keeps its count on, and the
same for every process): the pipe's and the server's delay come and go, so the lag is read
as its least value over 0.5 s, which is the clock's floor. Reads after the SIGINT are saved
but not timed: the stop flushes whatever was queued.

Usage: pcm_recorder.py SECONDS PREFIX CMD [ARGS...]   (s16le mono 16 kHz on CMD's stdout)"""
import os
import selectors
import signal
import subprocess
import sys
import time

RATE = 16000
WINDOW = 0.5
AT = 30.0


def summarise(reads, origin, stopped):
    fields = dict.fromkeys(["lag_30s_ms", "lag_end_ms", "lag_min_ms", "lag_max_ms", "rate_ppm"], "nan")
    if origin is None:
        return fields
    # The least lag of each whole 0.5 s window from 30 s to the stop.
    floors = {}
    last_window = int((stopped - origin - AT) // WINDOW)
    for t, total in reads:
        window = int((t - origin - AT) // WINDOW)
        if 0 <= window < last_window:
            lag = (t - origin) - total / 2 / RATE
            floors[window] = min(lag, floors.get(window, lag))
    if len(floors) < 2:
        return fields
    w0, w1 = min(floors), max(floors)
    first, last = floors[w0], floors[w1]
    # A source with no clock of its own (parec) shows the device's rate in the slope.
    fields.update(lag_30s_ms=f"{1e3 * first:.2f}", lag_end_ms=f"{1e3 * last:.2f}",
                  lag_min_ms=f"{1e3 * min(floors.values()):.2f}",
                  lag_max_ms=f"{1e3 * max(floors.values()):.2f}",
                  rate_ppm=f"{-1e6 * (last - first) / ((w1 - w0) * WINDOW):.1f}")
    return fields


def main() -> int:
    seconds, prefix, cmd = float(sys.argv[1]), sys.argv[2], sys.argv[3:]
    child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    started = time.monotonic()
    sel = selectors.DefaultSelector()
    sel.register(child.stdout, selectors.EVENT_READ, "out")
    sel.register(child.stderr, selectors.EVENT_READ, "err")
    reads, total, origin, first_byte, stopped, line = [], 0, None, None, None, b""
    with open(prefix + ".pcm", "wb") as pcm, open(prefix + ".err", "w") as err:
        while sel.get_map():
            now = time.monotonic()
            if stopped is None and now - started >= seconds:
                child.send_signal(signal.SIGINT)
                stopped = now
            if stopped is not None and now - stopped > 10:
                child.kill()
                err.write(f"{now:.6f} [recorder] killed: no exit 10 s after SIGINT\n")
                break
            deadline = (started + seconds if stopped is None else stopped + 10) - now
            for key, _ in sel.select(timeout=max(0.0, min(deadline, 1.0))):
                data = os.read(key.fileobj.fileno(), 65536)
                at = time.monotonic()
                if not data:
                    sel.unregister(key.fileobj)
                    continue
                if key.data == "out":
                    pcm.write(data)
                    total += len(data)
                    if first_byte is None:
                        first_byte = at
                    if stopped is None:
                        reads.append((at, total))
                    continue
                line += data
                while b"\n" in line:
                    text, line = line.split(b"\n", 1)
                    decoded = text.decode("utf-8", "replace")
                    err.write(f"{at:.6f} {decoded}\n")
                    if decoded == "CAPTURING" and origin is None:
                        origin = at
    status = child.wait()
    if origin is None:
        origin = first_byte
    with open(prefix + ".lag", "w") as out:
        fields = summarise(reads, origin, stopped if stopped is not None else time.monotonic())
        fields.update(exit=status, samples=total // 2, seconds=f"{seconds:.0f}")
        out.write(" ".join(f"{k}={v}" for k, v in fields.items()) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
