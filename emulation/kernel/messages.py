# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Host side: the backend's standard error in the guest, without what
libinput itself writes there when the guest runs slow.

libinput's default log handler writes its errors on standard error, and it
counts a system that lags as a client bug: "event processing lagging behind
by 24ms" when events are read late, "timer ... scheduled expiry is in the
past" when a timer (a mouse button's debounce) fires late. Under TCG on a
machine that other work keeps busy the guest is that slow now and then;
such a line says nothing about the backend, and a case that checks what
the backend wrote leaves it out. So does the note libinput writes once it
has written five of those within its hour and drops the rest (its log rate
limit): the arm64 guest, slower still under strace, reaches it.
"""

from __future__ import annotations

import re

from emulation.attempts import allowed, is_outcome, outcomes, over

SLOW_SYSTEM = re.compile(r"libinput error: .*client bug: .*, your system is too slow"
                         r"|libinput error: WARNING: log rate limit exceeded \(\d+ msgs per"
                         r" \d+ms\)\. Discarding future messages\.")


def backend_messages(stderr: str) -> list[str]:
    """The lines of `stderr`, newlines kept, without libinput's complaints
    about a slow system."""
    return [line for line in stderr.splitlines(keepends=True)
            if not SLOW_SYSTEM.fullmatch(line.rstrip("\n"))]


def attempts_problems(stderr: str) -> list[str]:
    """What is wrong with the standard error of a backend that ran the
    attempts module (emulation/preload/attempts.c) on a real kernel with
    Landlock, as every case that sets it off expects it: both threads made
    their attempts and every one was refused, reading a file anyone may read
    outside the backend's places with EACCES (only Landlock refuses it so),
    and nothing else was written but each thread's end of its attempts."""
    seen = outcomes(stderr)
    problems = []
    if sorted(seen) != ["listener", "main"]:
        problems.append(f"attempts from {sorted(seen)}, not from both threads")
    for thread, results in seen.items():
        if allowed(results):
            problems.append(f"{thread} was allowed {allowed(results)}")
        if results.get("read-public-file") != "refused EACCES":
            problems.append(f"{thread} read a public file: {results.get('read-public-file')}")
    others = [line for line in backend_messages(stderr) if not is_outcome(line)]
    if others != [over("listener"), over("main")]:
        problems.append(f"other lines: {others}")
    return problems
