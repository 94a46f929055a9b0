#!/usr/bin/env python3
"""Counts the bytes arriving on stdin and, about once a second and at the end, replaces
STATUS_FILE with one line: "<now> <first byte's arrival> <bytes so far>", the times from
CLOCK_MONOTONIC in seconds (the clock the sound servers' null sinks run on, so a count
measured against it shows the program's drift, not the wall clock's corrections).
Usage: stream_counter.py STATUS_FILE"""
import os
import sys
import time


def report(path: str, first: float, total: int) -> None:
    with open(path + ".new", "w") as status:
        status.write(f"{time.monotonic():.6f} {first:.6f} {total}\n")
    os.replace(path + ".new", path)


def main() -> None:
    path = sys.argv[1]
    first, total, last_report = float("nan"), 0, 0.0
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        if total == 0:
            first = time.monotonic()
        total += len(data)
        if time.monotonic() - last_report >= 1.0:
            report(path, first, total)
            last_report = time.monotonic()
    report(path, first, total)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
