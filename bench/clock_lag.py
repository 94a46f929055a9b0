#!/usr/bin/env python3
"""Runs the tap once and reads its sample clock from outside: the lag at monotonic time T is
(T - T_CAPTURING) - samples_written / 16000, with T_CAPTURING the moment "CAPTURING" came in
on the tap's stderr. One process reads both of the tap's streams (select), so the two times
are taken on one clock, in one place, as the bytes arrive.

Usage: clock_lag.py TAP LENGTH_MS [--at MS COMMAND]... [--lag NAME MS]...
                    [--stall-reader MS LENGTH_MS]
Times are milliseconds after CAPTURING. --at runs COMMAND (sh -c, TAP_PID in its environment,
10 s timeout) without waiting for it. --lag NAME MS reads the lag 20 times, about 25 ms apart, from
MS on and reports the least: the pipeline's delay comes and goes, only its floor is the
clock. --stall-reader stops reading stdout for a while, so the pipe fills and the tap blocks.

Prints "lag NAME MS" per window, "first_audio MS", "status N" and "note TEXT" lines (status
lines other than the two start lines, an action that failed, a tap that ended early)."""
import argparse
import os
import select
import signal
import subprocess
import sys
import time

# 24.7 ms rather than 25: a 20 ms fragment read every 25 ms is seen at 4 phases only, which
# puts the least up to 5 ms off its floor; at 24.7 ms the 20 reads fall within about 1.2 ms
# of it for PulseAudio's 20 ms fragments and PipeWire's 21.3 ms cycles alike.
READS, STEP = 20, 0.0247
CAPTURING_DEADLINE = 10.0
BYTES_PER_SECOND = 2 * 16000


def child_of(pid: int, deadline: float) -> int:
    """The tap runs under timeout(1); signals meant for the tap must reach the tap itself."""
    path = f"/proc/{pid}/task/{pid}/children"
    while time.monotonic() < deadline:
        try:
            with open(path) as children:
                found = children.read().split()
        except OSError:
            return 0
        if found:
            return int(found[0])
        time.sleep(0.005)
    return 0


def parse() -> argparse.Namespace:
    parser = argparse.ArgumentParser()
    parser.add_argument("tap")
    parser.add_argument("length_ms", type=int)
    parser.add_argument("--at", nargs=2, action="append", default=[], metavar=("MS", "COMMAND"))
    parser.add_argument("--lag", nargs=2, action="append", default=[], metavar=("NAME", "MS"))
    parser.add_argument("--stall-reader", nargs=2, type=int, metavar=("MS", "LENGTH_MS"))
    return parser.parse_args()


class Run:
    def __init__(self, args: argparse.Namespace) -> None:
        self.length = args.length_ms / 1000
        bound = int(self.length + CAPTURING_DEADLINE + 10)
        self.tap = subprocess.Popen(["timeout", "--foreground", "-s", "KILL", str(bound), args.tap],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.tap_pid = child_of(self.tap.pid, time.monotonic() + 5) or self.tap.pid
        self.out, self.err = self.tap.stdout.fileno(), self.tap.stderr.fileno()
        self.open = {self.out, self.err}
        self.bytes, self.first_audio, self.captured = 0, None, None
        self.err_text = b""
        self.stalled = False
        self.actions = []
        # Everything that happens at a time, in order: (seconds after CAPTURING, what).
        self.due = [(int(ms) / 1000, ("run", command)) for ms, command in args.at]
        self.windows = {}
        for name, ms in args.lag:
            self.windows[name] = None
            self.due += [(int(ms) / 1000 + i * STEP, ("read", name)) for i in range(READS)]
        if args.stall_reader:
            start, length = args.stall_reader
            self.due += [(start / 1000, ("stall", True)), ((start + length) / 1000, ("stall", False))]
        self.due.sort(key=lambda item: item[0])

    def take(self, fd: int) -> None:
        data = os.read(fd, 65536)
        now = time.monotonic()
        if not data:
            self.open.discard(fd)
        elif fd == self.err:
            self.err_text += data
            if self.captured is None and b"CAPTURING\n" in self.err_text:
                self.captured = now
        else:
            if self.first_audio is None:
                self.first_audio = now
            self.bytes += len(data)

    def poll(self, timeout: float) -> None:
        fds = [fd for fd in self.open if fd != self.out or not self.stalled]
        if not fds:
            time.sleep(timeout)
            return
        # stderr first, so that CAPTURING is seen before audio read in the same turn.
        for fd in sorted(select.select(fds, [], [], timeout)[0], key=lambda fd: fd != self.err):
            self.take(fd)

    def drain(self) -> None:
        """A read of the lag counts what the tap has written by now, not what was read last."""
        while self.out in self.open and not self.stalled and select.select([self.out], [], [], 0)[0]:
            self.take(self.out)

    def lag(self) -> float:
        return (time.monotonic() - self.captured) - self.bytes / BYTES_PER_SECOND

    def fire(self, what: tuple) -> None:
        kind, value = what
        if kind == "run":
            environment = dict(os.environ, TAP_PID=str(self.tap_pid))
            self.actions.append((value, subprocess.Popen(["timeout", "10", "sh", "-c", value], env=environment,
                                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                         stderr=subprocess.STDOUT)))
        elif kind == "stall":
            self.stalled = value
        else:
            self.drain()
            lag = self.lag()
            least = self.windows[value]
            self.windows[value] = lag if least is None else min(least, lag)

    def capture(self) -> bool:
        deadline = time.monotonic() + CAPTURING_DEADLINE
        while self.captured is None and self.err in self.open and time.monotonic() < deadline:
            self.poll(0.05)
        return self.captured is not None

    def measure(self) -> None:
        ended_at = None
        while True:
            elapsed = time.monotonic() - self.captured
            if elapsed >= self.length:
                break
            while self.due and self.due[0][0] <= elapsed:
                self.fire(self.due.pop(0)[1])
            if ended_at is None and not self.open:
                ended_at = elapsed
            elapsed = time.monotonic() - self.captured
            next_due = min(self.due[0][0] if self.due else self.length, self.length)
            self.poll(max(0.0, min(next_due - elapsed, 0.1)))
        if ended_at is not None:
            print(f"note the tap ended {ended_at:.1f} s after CAPTURING")

    def stop(self) -> None:
        """SIGCONT first: a stopped tap would hold SIGTERM until the end of its timeout."""
        for sig in (signal.SIGCONT, signal.SIGTERM):
            try:
                os.kill(self.tap_pid, sig)
            except ProcessLookupError:
                pass
        self.stalled = False
        deadline = time.monotonic() + 5
        while self.open and time.monotonic() < deadline:
            self.poll(0.05)
        try:
            self.tap.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.kill(self.tap_pid, signal.SIGKILL)
            self.tap.wait(5)
        deadline = time.monotonic() + 10  # each action's own timeout
        for command, action in self.actions:
            try:
                output, _ = action.communicate(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                action.kill()
                output, _ = action.communicate()
            if action.returncode != 0:
                said = output.decode(errors="replace").strip().replace("\n", " / ")
                print(f"note '{command}' ended with {action.returncode}: {said}")

    def report(self) -> None:
        for name, least in self.windows.items():
            print(f"lag {name} {least * 1000:.1f}" if least is not None else f"lag {name} n/a")
        if self.first_audio is not None:
            print(f"first_audio {(self.first_audio - self.captured) * 1000:.1f}")
        print(f"status {self.tap.returncode}")
        for line in self.err_text.decode(errors="replace").splitlines():
            if line != "CAPTURING" and not line.startswith("READY "):
                print(f"note tap: {line}")


def main() -> None:
    run = Run(parse())
    try:
        if not run.capture():
            print("note no CAPTURING within 10 s")
        else:
            run.measure()
    finally:
        run.stop()
    if run.captured is not None:
        run.report()
    else:
        print(f"status {run.tap.returncode}")
        for line in run.err_text.decode(errors="replace").splitlines():
            print(f"note tap: {line}")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
