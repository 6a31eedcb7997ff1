# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Guest side: a keyboard made through uinput (uinput.py, from a bare
uinput.keyboard description) that plays key changes at a chosen pace, for
the host to drive through the agent (Machine.call("emulation.kernel.typist:...")).

The keyboard has the main block of keys and no autorepeat, so the kernel
makes no repeats of its own while a key is held. Each change is one EV_KEY
event and its SYN_REPORT, stamped by the kernel as it is written.

Keyboards are uinput.py's devices and numbered as those; a number is valid
from create() to destroy().
"""

from __future__ import annotations

import dataclasses
import os
import time
from pathlib import Path

from . import uinput

# The keys the keyboard has: the main block, KEY_ESC (1) to KEY_F12 (88),
# in the codes of linux/input-event-codes.h. udev calls a device a keyboard
# (ID_INPUT_KEYBOARD) only if it has every key from 1 to 31.
KEYS = range(1, 89)


def wait_configured(minor: int, timeout: float) -> None:
    """Wait until udev has written its database entry of event node `minor`
    with the keyboard's properties: libinput takes only such a device."""
    entry = Path(f"/run/udev/data/c13:{minor}")
    deadline = time.monotonic() + timeout
    while True:
        try:
            if "E:ID_INPUT_KEYBOARD=1" in entry.read_text():
                return
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError(f"udev did not configure {entry} within {timeout} s")
        time.sleep(0.05)


def create(name: str = "Tapolux Typist", timeout: float = 60.0) -> dict:
    """Make a keyboard and wait until udev has configured its node; returns
    {"number", "node"}."""
    description = dataclasses.asdict(uinput.keyboard(name, KEYS))
    made = uinput.create(description, read_back_events=False)
    try:
        wait_configured(os.minor(os.stat(made["node"]).st_rdev), timeout)
    except BaseException:
        uinput.destroy(made["id"])
        raise
    return {"number": made["id"], "node": made["node"]}


def play(number: int, changes: list[list[int]], interval: float = 0.0) -> dict:
    """Write each change [code, value] (1 press, 0 release) in turn, the
    n-th `interval` s after the first (on a schedule, so that a late wake-up
    does not slow the pace that follows; 0: as fast as they can be written).
    Returns {"start", "end"}: the monotonic times of the first and last write."""
    fd = uinput.MADE[number].fd
    start = time.monotonic()
    for index, (code, value) in enumerate(changes):
        delay = start + index * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        os.write(fd, uinput.key_frame(code, value))
    return {"start": start, "end": time.monotonic()}


def destroy(number: int) -> None:
    """Unplug keyboard `number`."""
    uinput.destroy(number)
