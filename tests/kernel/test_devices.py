# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Real devices on a real kernel: keys and buttons sent from the host into
QEMU's PS/2, USB and virtio keyboards and mice, through the kernel's
drivers, evdev and udev, to the installed backend. Each record must be
exact, and a second reader of the nodes shows that each event came through
the device it was meant for, with the time stamp the record carries. The
i386 build, run through the kernel's 32-bit entry, must give the same
records as the guest's own."""

from __future__ import annotations

from typing import Callable

import pytest

from emulation import record
from emulation.kernel import GuestProcess, Machine, NodeReader
from emulation.kernel.abis import ABIS, NATIVE
from emulation.kernel.evdev import EV_ABS, EV_REL, time_stamp_of


def by_abi(devices: list[str], foreign: str) -> list:
    """(abi, device) cases: the guest's own backend on each of `devices`,
    and each foreign ABI's on `foreign`. What differs between ABIs is the
    backend, not the kernel's path from a device to it, so one device of a
    kind shows a foreign build's records."""
    return ([pytest.param(NATIVE, device, id=device) for device in devices] +
            [pytest.param(abi, foreign, id=f"{abi}-{foreign}") for abi in ABIS if abi != NATIVE])


# One case per keyboard: QEMU's name of each key, what the kernel calls it,
# and the changes played: each key tapped alone, then a chord (a held shift
# around a tap) whose records must interleave as the changes did.
KEYS = {"a": ("KEY_A", 30), "shift_r": ("KEY_RIGHTSHIFT", 54), "f12": ("KEY_F12", 88),
        "up": ("KEY_UP", 103)}
KEY_CHANGES = [(qcode, down) for qcode in KEYS for down in (True, False)] + [
    ("shift_r", True), ("a", True), ("a", False), ("shift_r", False)]


def change(events: NodeReader, node: str, code: int, down: bool,
           send: Callable[[], None]) -> list:
    """Send one key or button change and wait until the second reader saw it
    on `node`, and on no other node meanwhile; the kernel's event."""
    send()
    return events.key(node, code, int(down))[0]


@pytest.mark.parametrize("abi, keyboard", by_abi(["ps2", "usb", "virtio"], "usb"))
def test_keys(machine: Machine, nodes: dict, events: NodeReader, start_backend, abi: str,
              keyboard: str) -> None:
    backend: GuestProcess = start_backend()
    node = nodes[("keyboard", keyboard)]
    expected = []
    for qcode, down in KEY_CHANGES:
        name, code = KEYS[qcode]
        send = machine.press if down else machine.release
        event = change(events, node, code, down, lambda: send(qcode, keyboard))
        expected.append(record(time_stamp_of(event), name, code, int(down)))
    assert backend.read_records(len(expected)) == expected, f"the {keyboard} keyboard, {abi}"


# Every button QEMU can press, with what the kernel calls it. QEMU's USB
# tablet has only the first three.
BUTTONS = [("left", "BTN_LEFT", 272), ("right", "BTN_RIGHT", 273), ("middle", "BTN_MIDDLE", 274),
           ("side", "BTN_SIDE", 275), ("extra", "BTN_EXTRA", 276)]
POINTER_BUTTONS = {"ps2": BUTTONS, "usb-mouse": BUTTONS, "usb-tablet": BUTTONS[:3],
                   "virtio-mouse": BUTTONS}


@pytest.mark.parametrize("abi, pointer", by_abi(sorted(POINTER_BUTTONS), "usb-mouse"))
def test_buttons(machine: Machine, nodes: dict, events: NodeReader, start_backend, abi: str,
                 pointer: str) -> None:
    backend: GuestProcess = start_backend()
    node = nodes[("pointer", pointer)]
    for button, name, code in POINTER_BUTTONS[pointer]:
        press = change(events, node, code, True,
                       lambda: machine.button(button, True, pointer))
        release = change(events, node, code, False,
                         lambda: machine.button(button, False, pointer))
        assert backend.read_records(2) == [
            record(time_stamp_of(press), name, code, 1, "POINTER_BUTTON"),
            record(time_stamp_of(release), name, code, 0, "POINTER_BUTTON"),
        ], f"{button} on the {pointer}, {abi}"


def tap_marker(machine: Machine, events: NodeReader, nodes: dict,
               backend: GuestProcess) -> None:
    """A key tapped on the PS/2 keyboard must be the backend's next two
    records: so nothing came between what was sent before it and it."""
    node = nodes[("keyboard", "ps2")]
    press = change(events, node, 30, True, lambda: machine.press("a"))
    release = change(events, node, 30, False, lambda: machine.release("a"))
    assert backend.read_records(2) == [record(time_stamp_of(press), "KEY_A", 30, 1),
                                       record(time_stamp_of(release), "KEY_A", 30, 0)]


@pytest.mark.parametrize("keyboard", ["usb", "virtio"])
def test_held_key_repeats_in_the_kernel_only(machine: Machine, nodes: dict, events: NodeReader,
                                             start_backend, keyboard: str) -> None:
    """The kernel repeats a held key on these keyboards (value 2 events);
    libinput passes on no repeat, so the backend writes one PRESSED and one
    RELEASED whatever the length of the hold."""
    backend: GuestProcess = start_backend()
    node = nodes[("keyboard", keyboard)]
    press = change(events, node, 48, True, lambda: machine.press("b", keyboard))
    for _ in range(5):
        events.key(node, 48, 2)
    release = change(events, node, 48, False, lambda: machine.release("b", keyboard))
    assert backend.read_records(2) == [record(time_stamp_of(press), "KEY_B", 48, 1),
                                       record(time_stamp_of(release), "KEY_B", 48, 0)]
    tap_marker(machine, events, nodes, backend)


def motions(machine: Machine, pointer: str) -> list[tuple[str, dict, Callable[[], None]]]:
    """What moves each pointer, one step at a time: (what, the event the
    second reader sees, how to send it). Each step is seen before the next
    is sent, since the USB devices report a state (opposite wheel turns sent
    together would cancel out)."""
    if pointer == "usb-tablet":
        # Odd places, which no other case is likely to have left it at: a
        # tablet moved where it already is reports nothing.
        steps = [("motion", {"type": EV_ABS, "code": 0, "value": 1234},
                  lambda: machine.move_to(1234, 4321, pointer)),
                 ("motion", {"type": EV_ABS, "code": 0, "value": 30123},
                  lambda: machine.move_to(30123, 123, pointer))]
    else:
        steps = [("motion", {"type": EV_REL, "code": 0, "value": 5},
                  lambda: machine.move(5, -3, pointer)),
                 ("motion", {"type": EV_REL, "code": 1, "value": 7},
                  lambda: machine.move(-4, 7, pointer))]
    return steps + [("wheel up", {"type": EV_REL, "code": 8, "value": 1},
                     lambda: machine.wheel(1, pointer)),
                    ("wheel down", {"type": EV_REL, "code": 8, "value": -1},
                     lambda: machine.wheel(-1, pointer))]


@pytest.mark.parametrize("pointer", sorted(POINTER_BUTTONS))
def test_motion_and_wheel_give_nothing(machine: Machine, nodes: dict, events: NodeReader,
                                       start_backend, pointer: str) -> None:
    backend: GuestProcess = start_backend()
    node = nodes[("pointer", pointer)]
    for what, seen, send in motions(machine, pointer):
        send()
        taken = events.take(until={"node": node, **seen})
        strays = [event for event in taken if event[0] != node]
        assert not strays, f"{what}: events on other nodes than {node}: {strays}"
    tap_marker(machine, events, nodes, backend)


def test_power_button(machine: Machine, nodes: dict, events: NodeReader, start_backend) -> None:
    """QMP's system_powerdown presses the ACPI power button: KEY_POWER pressed
    and released. Nothing in the guest acts on it (no logind, no acpid), so
    the guest goes on serving."""
    backend: GuestProcess = start_backend()
    node = nodes[("power", "acpi")]
    machine.powerdown()
    press, _ = events.key(node, 116, 1)
    release, _ = events.key(node, 116, 0)
    assert backend.read_records(2) == [record(time_stamp_of(press), "KEY_POWER", 116, 1),
                                       record(time_stamp_of(release), "KEY_POWER", 116, 0)]
    tap_marker(machine, events, nodes, backend)
