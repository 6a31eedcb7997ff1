# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Guest side: keyboards made with uinput in the guest, for keys that QEMU's
keyboards cannot send (QEMU 7.2 has no key code beyond F12's row, so no
F13-F24). The host calls these functions through the agent
(Machine.call("emulation.kernel.uinput_keys:...")); the kernel stamps each
event, and udev and the backend see the keyboard as any other.
"""

from __future__ import annotations

import fcntl
import itertools
import os
import struct

from .evdev import EV_KEY, EV_SYN, INPUT_EVENT

SYN_REPORT = 0
BUS_VIRTUAL = 0x06


def _ioc(direction: int, number: int, size: int) -> int:
    return (direction << 30) | (size << 16) | (ord("U") << 8) | number


# struct uinput_setup: struct input_id (four u16), char name[80], u32 ff_effects_max.
UINPUT_SETUP = struct.Struct("HHHH80sI")
UI_DEV_CREATE = _ioc(0, 1, 0)
UI_DEV_DESTROY = _ioc(0, 2, 0)
UI_DEV_SETUP = _ioc(1, 3, UINPUT_SETUP.size)
UI_SET_EVBIT = _ioc(1, 100, 4)
UI_SET_KEYBIT = _ioc(1, 101, 4)

KEYBOARDS: dict[int, int] = {}
NUMBERS = itertools.count(1)


def create_keyboard(name: str, codes: list[int]) -> int:
    """Make a keyboard called `name` with the keys `codes`; its number."""
    fd = os.open("/dev/uinput", os.O_WRONLY | os.O_CLOEXEC)
    try:
        fcntl.ioctl(fd, UI_SET_EVBIT, EV_KEY)
        for code in codes:
            fcntl.ioctl(fd, UI_SET_KEYBIT, code)
        fcntl.ioctl(fd, UI_DEV_SETUP,
                    UINPUT_SETUP.pack(BUS_VIRTUAL, 0x7470, 0x6b65, 1, name.encode(), 0))
        fcntl.ioctl(fd, UI_DEV_CREATE)
    except OSError:
        os.close(fd)
        raise
    number = next(NUMBERS)
    KEYBOARDS[number] = fd
    return number


def send_key(keyboard: int, code: int, down: bool) -> None:
    """Press or release one key, with its report."""
    os.write(KEYBOARDS[keyboard], INPUT_EVENT.pack(0, 0, EV_KEY, code, int(down))
             + INPUT_EVENT.pack(0, 0, EV_SYN, SYN_REPORT, 0))


def destroy_keyboard(keyboard: int) -> None:
    fd = KEYBOARDS.pop(keyboard)
    try:
        fcntl.ioctl(fd, UI_DEV_DESTROY)
    finally:
        os.close(fd)
