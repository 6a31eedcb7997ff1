# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Devices plugged in and pulled out while the backend runs contained: USB
keyboards, mice and tablets added to the machine's xhci bus through QEMU's
monitor, announced by the guest's kernel, given their owner by udev's own
rules, and opened by a backend that is by then nobody with the input
group and no capability. Each case pulls out what it plugged in."""

from __future__ import annotations

import re
from typing import Callable, Iterator

import pytest

from emulation import NOBODY, record
from emulation.kernel import GuestProcess, Machine, NodeReader
from emulation.kernel.abis import ABIS, NATIVE
from emulation.kernel.evdev import time_stamp_of
from emulation.kernel.messages import backend_messages
from emulation.kernel.plugging import (Plugged, change, guest_time_stamp, plug, send_button,
                                       send_key, unplug)

CONTAINMENT = "emulation.kernel.containment"

# For each kind of device: how to press and release one of its keys or
# buttons, by QEMU's name, with the kernel's name and code and the record's
# event name.
KEYBOARD_KEYS = [("a", "KEY_A", 30), ("f12", "KEY_F12", 88)]
BUTTONS = [("left", "BTN_LEFT", 272), ("right", "BTN_RIGHT", 273), ("middle", "BTN_MIDDLE", 274)]


def event_name_of(driver: str) -> str:
    return "KEYBOARD_KEY" if driver == "usb-kbd" else "POINTER_BUTTON"


def send_of(machine: Machine, device: Plugged) -> Callable[[str, bool], None]:
    """How to press or release a key or button of `device`, by QEMU's name."""
    if device.driver == "usb-kbd":
        return lambda name, down: send_key(machine, device, name, down)
    return lambda name, down: send_button(machine, device, name, down)


def press(machine: Machine, device: Plugged, name: str, code: int, down: bool) -> list:
    """Press or release a key or button and wait until the kernel passed it on."""
    send = send_of(machine, device)
    return change(device.reader, device.node, code, down, lambda: send(name, down))


@pytest.fixture
def plugged(machine: Machine) -> Iterator[Callable[..., Plugged]]:
    """A function that plugs a device in; whatever is still plugged in at the
    end of the test is pulled out, so that the guest has only its own
    devices for the next case."""
    devices: list[Plugged] = []

    def plug_in(driver: str, device_id: str, **properties: object) -> Plugged:
        device = plug(machine, driver, device_id, **properties)
        devices.append(device)
        return device

    yield plug_in
    for device in devices:
        if device.present:
            unplug(machine, device)


@pytest.fixture
def contained_backend(machine: Machine, start_backend) -> GuestProcess:
    """The installed backend started as root, once it has given up root:
    every thread nobody, with the input group, seccomp's filter in force."""
    backend = start_backend()
    input_group = machine.call(f"{CONTAINMENT}:group_id", "input")
    statuses = machine.call(f"{CONTAINMENT}:thread_statuses", backend.pid)
    assert backend.running(), backend.stderr
    for tid, status in statuses.items():
        assert (status["Uid"], status["Gid"], status["Seccomp"]) == (
            "\t".join([str(NOBODY)] * 4), "\t".join([str(input_group)] * 4), "2"), \
            f"thread {tid}: {status}"
    return backend


def check_reports_others(machine: Machine, backend: GuestProcess, nodes: dict,
                         events: NodeReader) -> None:
    """A key of the machine's own virtio keyboard gives exactly its two
    records: none of a device gone or refused comes before them."""
    node = nodes[("keyboard", "virtio")]
    down = change(events, node, 45, True, lambda: machine.press("x", "virtio"))
    up = change(events, node, 45, False, lambda: machine.release("x", "virtio"))
    assert backend.read_records(2) == [record(time_stamp_of(down), "KEY_X", 45, 1),
                                       record(time_stamp_of(up), "KEY_X", 45, 0)]


# Every kind for the guest's own backend; a keyboard for each foreign ABI's,
# whose difference is in the backend, not in the device.
@pytest.mark.parametrize("abi, driver, keys", [
    pytest.param(NATIVE, "usb-kbd", KEYBOARD_KEYS, id="keyboard"),
    pytest.param(NATIVE, "usb-mouse", BUTTONS, id="mouse"),
    pytest.param(NATIVE, "usb-tablet", BUTTONS, id="tablet"),
    *[pytest.param(abi, "usb-kbd", KEYBOARD_KEYS, id=f"{abi}-keyboard")
      for abi in ABIS if abi != NATIVE],
])
def test_devices_plugged_in_later_give_records_each_time(machine: Machine, nodes: dict,
                                                          events: NodeReader, plugged,
                                                          contained_backend: GuestProcess,
                                                          abi: str, driver: str,
                                                          keys: list) -> None:
    backend = contained_backend
    for plugging in ("first", "second"):
        device = plugged(driver, f"later-{driver}")
        machine.wait_ready(backend, [device.node])
        expected = []
        for name, key_name, code in keys:
            for down in (True, False):
                event = press(machine, device, name, code, down)
                expected.append(record(time_stamp_of(event), key_name, code, int(down),
                                       event_name_of(driver)))
        assert backend.read_records(len(expected)) == expected, \
            f"{driver} plugged in the {plugging} time"
        unplug(machine, device)
        check_reports_others(machine, backend, nodes, events)
    assert backend_messages(backend.stderr) == []


# A key or button pressed first, then another, both held when the device
# goes away: one release each, in the order of their codes, whichever side
# makes them. The kernel releases whatever is held as it drops a device, in
# one frame, and libinput reads that frame if it comes before the node's
# end (as in every run seen here); else libinput releases them itself when
# it removes the device, at one time.
@pytest.mark.parametrize("driver, held", [
    ("usb-kbd", [("shift", "KEY_LEFTSHIFT", 42), ("a", "KEY_A", 30)]),
    ("usb-mouse", [("middle", "BTN_MIDDLE", 274), ("left", "BTN_LEFT", 272)]),
    ("usb-tablet", [("right", "BTN_RIGHT", 273), ("left", "BTN_LEFT", 272)]),
], ids=["keyboard", "mouse", "tablet"])
def test_held_keys_and_buttons_are_released_when_their_device_goes_away(
        machine: Machine, nodes: dict, events: NodeReader, plugged,
        contained_backend: GuestProcess, driver: str, held: list) -> None:
    backend = contained_backend
    device = plugged(driver, f"pulled-{driver}")
    machine.wait_ready(backend, [device.node])
    kind = event_name_of(driver)
    pressed = []
    for name, key_name, code in held:
        event = press(machine, device, name, code, True)
        pressed.append(record(time_stamp_of(event), key_name, code, 1, kind))
    assert backend.read_records(len(held)) == pressed
    pulled_at = guest_time_stamp(machine)
    unplug(machine, device)
    releases = backend.read_records(len(held))
    seen_at = guest_time_stamp(machine)
    # Stamped when the kernel dropped the device, or when libinput removed
    # it: either way after the pull began, and before the records came.
    stamps = {released["time_stamp"] for released in releases}
    assert len(stamps) == 1 and pulled_at <= min(stamps) <= seen_at, \
        (pulled_at, releases, seen_at)
    assert releases == [record(released["time_stamp"], key_name, code, 0, kind)
                        for released, (_, key_name, code) in
                        zip(releases, sorted(held, key=lambda key: key[2]))]
    check_reports_others(machine, backend, nodes, events)
    assert backend_messages(backend.stderr) == []


LOCKED_SERIAL = "tapolux-root-only"
LOCKING_RULE = "/etc/udev/rules.d/99-tapolux-root-only.rules"


@pytest.fixture
def root_only_rule(machine: Machine) -> Iterator[None]:
    """A udev rule that leaves the node of the USB device with the serial
    LOCKED_SERIAL to root alone (root:root 0600), as a system whose input
    nodes no group may read would; taken away again afterwards."""
    rule = (f'SUBSYSTEM=="input", KERNEL=="event*", ATTRS{{serial}}=="{LOCKED_SERIAL}", '
            'OWNER="root", GROUP="root", MODE="0600"\n')
    machine.run(["sh", "-c", f'printf "%s" "$1" >{LOCKING_RULE} && udevadm control --reload',
                 "sh", rule])
    yield
    machine.run(["sh", "-c", f"rm -f {LOCKING_RULE} && udevadm control --reload"])


def test_a_node_left_to_root_gives_one_message_and_nothing_else(
        machine: Machine, nodes: dict, events: NodeReader, plugged, root_only_rule,
        contained_backend: GuestProcess) -> None:
    backend = contained_backend
    device = plugged("usb-kbd", "root-only-kbd", serial=LOCKED_SERIAL)
    message = f"Failed to open {device.node} because of Permission denied.\n"
    backend.read_bytes("stderr", pattern=re.escape(message))
    # libinput hears of a device once udev is done with it: the owner is final.
    owner = machine.run(["stat", "-c", "%U:%G %a", device.node]).stdout.decode().strip()
    assert owner == "root:root 600", f"udev left {device.node} {owner}"
    for down in (True, False):
        press(machine, device, "a", 30, down)
    check_reports_others(machine, backend, nodes, events)
    unplug(machine, device)
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == [message]
