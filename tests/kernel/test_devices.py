# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Real devices on a real kernel: keys and buttons sent from the host into
QEMU's PS/2, USB and virtio keyboards and mice, through the kernel's
drivers, evdev and udev, to the installed backend. Each record must be
exact, and a second reader of the nodes shows that each event came through
the device it was meant for, with the time stamp the record carries."""

from __future__ import annotations

import pytest

from emulation import record
from emulation.kernel import GuestProcess, Machine, NodeReader
from emulation.kernel.evdev import EV_KEY, EV_REL, EV_ABS, time_stamp_of

# One case per keyboard: QEMU's name of each key, and what the kernel calls it.
KEYS = [("a", "KEY_A", 30), ("shift_r", "KEY_RIGHTSHIFT", 54), ("f12", "KEY_F12", 88),
        ("up", "KEY_UP", 103)]


def change(machine: Machine, events: NodeReader, node: str, code: int, down: bool,
           send: callable) -> list:
    """Send one key or button change and wait until the second reader saw
    it; every event read meanwhile must have come through `node`. Returns
    the kernel's event."""
    send()
    taken = events.take(until={"node": node, "type": EV_KEY, "code": code, "value": int(down)})
    strays = [event for event in taken if event[0] != node]
    assert not strays, f"events on other nodes than {node}: {strays}"
    return taken[-1]


@pytest.mark.parametrize("keyboard", ["ps2", "usb", "virtio"])
def test_keys(machine: Machine, nodes: dict, events: NodeReader, start_backend,
              keyboard: str) -> None:
    backend: GuestProcess = start_backend()
    node = nodes[("keyboard", keyboard)]
    for qcode, name, code in KEYS:
        press = change(machine, events, node, code, True,
                       lambda: machine.press(qcode, keyboard))
        release = change(machine, events, node, code, False,
                         lambda: machine.release(qcode, keyboard))
        assert backend.read_records(2) == [
            record(time_stamp_of(press), name, code, 1),
            record(time_stamp_of(release), name, code, 0),
        ], f"{qcode} on the {keyboard} keyboard"
