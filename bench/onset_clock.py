#!/usr/bin/env python3
"""Reads raw PCM on stdin and prints the wall-clock time (time.time(), seconds) at which
each sound began to arrive: the read that brought the first sample above the threshold
after at least --quiet-ms of audio below it. Used by the benchmarks to time a click from
its play command to the reader's pipe, so the time is taken on arrival, not from the
samples' own count (which would hide the pipe and the server's buffering).

Usage: onset_clock.py s16|f32 [--threshold 0.03] [--quiet-ms 300] [--rate-hz R --channels C]
The samples themselves are thrown away; a reader must keep pace, or it would add delay."""
import argparse
import array
import os
import sys
import time


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("format", choices=["s16", "f32"])
    parser.add_argument("--threshold", type=float, default=0.03, help="full scale = 1")
    parser.add_argument("--quiet-ms", type=float, default=300.0)
    parser.add_argument("--rate-hz", type=int, default=16000)
    parser.add_argument("--channels", type=int, default=1)
    args = parser.parse_args()

    typecode, width, scale = ("h", 2, 32767.0) if args.format == "s16" else ("f", 4, 1.0)
    limit = args.threshold * scale
    quiet_samples = int(args.quiet_ms / 1000.0 * args.rate_hz * args.channels)
    since_loud = quiet_samples  # the stream starts as if after a long quiet
    pending = b""
    while True:
        data = os.read(0, 65536)
        if not data:
            return
        arrived = time.time()
        data = pending + data
        whole = len(data) - len(data) % width
        pending = data[whole:]
        samples = array.array(typecode)
        samples.frombytes(data[:whole])
        if not samples:
            continue
        if max(samples) <= limit and min(samples) >= -limit:
            since_loud += len(samples)
            continue
        if since_loud >= quiet_samples:
            print(f"{arrived:.6f}", flush=True)
        last = max(i for i, v in enumerate(samples) if v > limit or v < -limit)
        since_loud = len(samples) - 1 - last


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        sys.exit(0)
