#!/usr/bin/env python3
"""Plays a click into a sink COUNT times, GAP seconds apart, and prints for each one line:
the wall-clock time (time.time(), seconds) just before the player was started, and the time
its stream was ready on the server (pacat's own "Stream successfully created"), so that a
delay can be counted from either: the first includes the player's start-up and connection,
the second only what the server and the reader add.

Usage: click_player.py SINK CLICKFILE [COUNT=8] [GAP_S=0.8]
CLICKFILE: raw float32le 48 kHz stereo. Each player is killed if it takes over 5 s."""
import os
import select
import subprocess
import sys
import time

TIME_LIMIT_S = 5.0


def play_once(sink: str, path: str) -> str:
    command = ["pacat", "-v", "--raw", "--format=float32le", "--rate=48000", "--channels=2", "-d", sink, path]
    started = time.time()
    player = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    ready = float("nan")
    said = b""
    # Raw reads, not lines: a buffered line reader could hold the line we wait for while
    # select() waits for more.
    while time.time() - started < TIME_LIMIT_S:
        readable, _, _ = select.select([player.stderr], [], [], 0.1)
        if not readable:
            continue
        data = os.read(player.stderr.fileno(), 4096)
        if not data:
            break
        said += data
        if b"Stream successfully created" in said:
            ready = time.time()
            break
    try:
        player.communicate(timeout=TIME_LIMIT_S)
    except subprocess.TimeoutExpired:
        player.kill()
        player.communicate()
    return f"{started:.6f} {ready:.6f}"


def main() -> None:
    sink, path = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    gap_s = float(sys.argv[4]) if len(sys.argv) > 4 else 0.8
    for _ in range(count):
        print(play_once(sink, path), flush=True)
        time.sleep(gap_s)


if __name__ == "__main__":
    main()
