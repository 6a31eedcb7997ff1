# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Guest side: a keyboard made through /dev/uinput that plays key changes at
a chosen pace, for the host to drive through the agent
(Machine.call("emulation.kernel.typist:...")).

Only raw ioctls through fcntl and struct, and only a keyboard: the main
block of keys, no autorepeat (EV_REP is not set, so the kernel makes
no repeats of its own while a key is held). Each change is one EV_KEY event
and its SYN_REPORT, stamped by the kernel as it is written.

Keyboards are numbered; a number is valid from create() to destroy().
"""

from __future__ import annotations

import fcntl
import itertools
import os
import struct
import time
from pathlib import Path

UINPUT = "/dev/uinput"

# struct input_event on x86-64 (its time is left zero: the kernel stamps each
# event itself), and struct uinput_setup: an input_id, the name, ff_effects_max.
INPUT_EVENT = struct.Struct("qqHHi")
UINPUT_SETUP = struct.Struct("HHHH80sI")
EV_SYN, EV_KEY = 0, 1
SYN_REPORT = 0
BUS_VIRTUAL = 0x06

# The keys the keyboard has: the main block, KEY_ESC (1) to KEY_F12 (88),
# in the codes of linux/input-event-codes.h. udev calls a device a keyboard
# (ID_INPUT_KEYBOARD) only if it has every key from 1 to 31.
KEYS = range(1, 89)


def _ioc(direction: int, number: int, size: int) -> int:
    return (direction << 30) | (size << 16) | (ord("U") << 8) | number


UI_DEV_CREATE = _ioc(0, 1, 0)
UI_DEV_DESTROY = _ioc(0, 2, 0)
UI_DEV_SETUP = _ioc(1, 3, UINPUT_SETUP.size)
UI_SET_EVBIT = _ioc(1, 100, 4)
UI_SET_KEYBIT = _ioc(1, 101, 4)


def ui_get_sysname(length: int) -> int:
    return _ioc(2, 44, length)


class Keyboard:
    """One uinput keyboard and the evdev node the kernel made for it."""

    def __init__(self, name: str) -> None:
        self.fd = os.open(UINPUT, os.O_WRONLY | os.O_CLOEXEC)
        try:
            fcntl.ioctl(self.fd, UI_SET_EVBIT, EV_KEY)
            for code in KEYS:
                fcntl.ioctl(self.fd, UI_SET_KEYBIT, code)
            fcntl.ioctl(self.fd, UI_DEV_SETUP,
                        UINPUT_SETUP.pack(BUS_VIRTUAL, 0x7461, 0x0001, 1, name.encode(), 0))
            fcntl.ioctl(self.fd, UI_DEV_CREATE)
            buffer = bytearray(64)
            length = fcntl.ioctl(self.fd, ui_get_sysname(len(buffer)), buffer)
            sysname = bytes(buffer[:max(length - 1, 0)]).decode()
            events = list(Path(f"/sys/devices/virtual/input/{sysname}").glob("event*"))
            if len(events) != 1:
                raise LookupError(f"{sysname} has no single event node: {events}")
            self.node = f"/dev/input/{events[0].name}"
            with open(events[0] / "dev") as numbers:
                self.minor = int(numbers.read().split(":")[1])
        except BaseException:
            os.close(self.fd)
            raise

    def write(self, code: int, value: int) -> None:
        os.write(self.fd, INPUT_EVENT.pack(0, 0, EV_KEY, code, value)
                 + INPUT_EVENT.pack(0, 0, EV_SYN, SYN_REPORT, 0))

    def close(self) -> None:
        try:
            fcntl.ioctl(self.fd, UI_DEV_DESTROY)
        finally:
            os.close(self.fd)


KEYBOARDS: dict[int, Keyboard] = {}
NUMBERS = itertools.count(1)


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
    keyboard = Keyboard(name)
    try:
        wait_configured(keyboard.minor, timeout)
    except BaseException:
        keyboard.close()
        raise
    number = next(NUMBERS)
    KEYBOARDS[number] = keyboard
    return {"number": number, "node": keyboard.node}


def play(number: int, changes: list[list[int]], interval: float = 0.0) -> dict:
    """Write each change [code, value] (1 press, 0 release) in turn, the
    n-th `interval` s after the first (on a schedule, so that a late wake-up
    does not slow the pace that follows; 0: as fast as they can be written).
    Returns {"start", "end"}: the monotonic times of the first and last write."""
    keyboard = KEYBOARDS[number]
    start = time.monotonic()
    for index, (code, value) in enumerate(changes):
        delay = start + index * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        keyboard.write(code, value)
    return {"start": start, "end": time.monotonic()}


def destroy(number: int) -> None:
    """Unplug keyboard `number`."""
    KEYBOARDS.pop(number).close()
