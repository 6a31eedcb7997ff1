# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Guest side: looks at a process running in the guest, for the host to call
through the agent (Machine.call("emulation.kernel.looks:...")). They build on
the kit's own looks (emulation/process.py), and return JSON."""

from __future__ import annotations

import time

from .. import process


def open_files(pid: int) -> list[str]:
    """What the descriptors of `pid` point to (process.open_files)."""
    return sorted(process.open_files(pid))


def wait_ready(pid: int, nodes: list[str], timeout: float = 60.0) -> list[str]:
    """Wait until process `pid` has every one of `nodes` open and its main
    thread sleeps in its wait for input: from then on an event on any of
    them reaches it. Returns the evdev nodes it has open."""
    deadline = time.monotonic() + timeout
    while True:
        opened = process.open_files(pid)
        if not process.threads(pid):
            raise ProcessLookupError(f"{pid} ended before it had {nodes} open")
        if set(nodes) <= opened and process.waiting_in_poll(pid):
            return sorted(path for path in opened if path.startswith("/dev/input/"))
        if time.monotonic() > deadline:
            raise TimeoutError(f"{pid} did not open {sorted(set(nodes) - opened)} "
                               f"within {timeout} s; it has {sorted(opened)}")
        time.sleep(0.05)


def activity(pid: int) -> dict[str, int]:
    """What process `pid` has used so far, summed over its threads: CPU ticks
    (utime + stime, from /proc/<pid>/task/<tid>/stat) and context switches
    (voluntary and not, from .../status), with the number of threads."""
    ticks = switches = 0
    tids = process.threads(pid)
    for tid in tids:
        with open(f"/proc/{pid}/task/{tid}/stat") as stat:
            # The name, in parentheses, may hold blanks: count after it.
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])  # utime and stime: fields 14, 15
        with open(f"/proc/{pid}/task/{tid}/status") as status:
            for line in status:
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    switches += int(line.split()[1])
    return {"ticks": ticks, "switches": switches, "threads": len(tids)}


def activity_over(pid: int, seconds: float) -> dict[str, dict[str, int]]:
    """activity() of `pid` at the start and at the end of a window of
    `seconds` on the guest's own clock: {"before": ..., "after": ...}."""
    before = activity(pid)
    time.sleep(seconds)
    return {"before": before, "after": activity(pid)}
