# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Host side: USB devices plugged into the running guest and pulled out
again (QMP device_add and device_del on the machine's qemu-xhci bus), the
evdev node the guest's kernel makes for each, and key and button changes
sent to one device and seen by a second reader of its node.

A keyboard or tablet plugged in is bound to a spare console, so that the
events sent to that console reach it alone. A USB mouse cannot be bound: it
joins the mice that share the unbound pointer events, and HMP's mouse_set
picks it by the index that `info mice` gives it, the same name as the
machine's own USB mouse notwithstanding.

QEMU's USB devices report a state that the guest polls: change() waits
until the kernel has passed each change on before the next is sent.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

from ..constants import RECORD_TIMEOUT
from ..waiting import wait_until
from .evdev import EV_KEY
from .agent_client import AgentError
from .machine import EVDEV, Machine, NodeReader
from .qemu import SPARE_CONSOLES, key_event

# The guest's kernel's name for each device plugged in.
NAMES = {"usb-kbd": "QEMU QEMU USB Keyboard", "usb-mouse": "QEMU QEMU USB Mouse",
         "usb-tablet": "QEMU QEMU USB Tablet"}

# How long the guest may take to make or drop a node: udev runs its rules
# for the new device first, and a machine busy with other work is slow.
PLUG_TIMEOUT = 120.0

# How many times change() sends a change that does not come through.
RESENDS = 3

# Where a bindable device of each kind is bound.
CONSOLE_OF = {"usb-kbd": SPARE_CONSOLES[0], "usb-tablet": SPARE_CONSOLES[1]}


@dataclass
class Plugged:
    """A device plugged in: its QEMU id and driver, its node in the guest,
    where its events are sent (a console, or the mouse index for mouse_set),
    and a second reader of its node."""

    device_id: str
    driver: str
    node: str
    console: str | None
    mouse: int | None
    reader: NodeReader
    present: bool = True


def mouse_indexes(machine: Machine) -> set[int]:
    """The indexes of the mice in HMP's `info mice`."""
    indexes = set()
    for line in machine.hmp("info mice").splitlines():
        # "* Mouse #2: QEMU PS/2 Mouse" ("*": the current one)
        head, _, _ = line.strip(" *").partition(": ")
        if "#" in head:
            indexes.add(int(head.split("#")[1]))
    return indexes


def evdev_nodes(machine: Machine) -> dict[str, str]:
    """Every evdev node of the guest: {node: device name}."""
    return machine.call(f"{EVDEV}:devices")


def plug(machine: Machine, driver: str, device_id: str, **properties: Any) -> Plugged:
    """Plug a USB device of `driver` (a key of NAMES) into the machine's
    xhci bus, wait for its evdev node and start reading it."""
    nodes_before = evdev_nodes(machine)
    mice_before = mouse_indexes(machine)
    console = CONSOLE_OF.get(driver)
    if console is not None:
        properties["display"] = console
    machine.device_add(driver, id=device_id, bus="xhci.0", **properties)
    new: list[str] = []

    def node_made() -> bool:
        new[:] = [node for node, name in evdev_nodes(machine).items()
                  if name == NAMES[driver] and node not in nodes_before]
        return bool(new)

    wait_until(node_made, f"the node of {driver} {device_id}", timeout=PLUG_TIMEOUT)
    assert len(new) == 1, f"{driver} {device_id} made the nodes {new}"
    mouse = None
    if driver == "usb-mouse":
        added = mouse_indexes(machine) - mice_before
        assert len(added) == 1, f"info mice after plugging {device_id}: {machine.hmp('info mice')}"
        mouse = added.pop()
    return Plugged(device_id, driver, new[0], console, mouse, machine.read_nodes(new))


def unplug(machine: Machine, device: Plugged) -> None:
    """Pull the device out, and wait until QEMU and the guest's kernel have
    let it go (its node is gone)."""
    machine.device_del(device.device_id, timeout=PLUG_TIMEOUT)
    wait_until(lambda: device.node not in evdev_nodes(machine),
               f"the node {device.node} of {device.device_id} going away", timeout=PLUG_TIMEOUT)
    device.present = False
    device.reader.close()


def send_key(machine: Machine, device: Plugged, qcode: str, down: bool) -> None:
    machine.send_events([key_event(qcode, down)], device.console)


def send_button(machine: Machine, device: Plugged, button: str, down: bool) -> None:
    if device.mouse is not None:
        machine.hmp(f"mouse_set {device.mouse}")
    machine.send_events([{"type": "btn", "data": {"down": down, "button": button}}],
                        device.console)


def change(reader: NodeReader, node: str, code: int, down: bool, send: Callable[[], None],
           timeout: float = RECORD_TIMEOUT, tries: int = RESENDS) -> list:
    """Send one key or button change and wait until the second reader saw
    it come through `node`; every event read meanwhile must have come
    through that node. Returns the kernel's event.

    A change that has not come through after `timeout` s is sent again, up
    to `tries` times in all: now and then a USB device just plugged in lets
    its first change go by unseen. Sending it again is safe wherever it
    lands: QEMU's USB devices report a state, so a key already down stays
    down, and the kernel passes on no press of a key it has down, nor a
    release of one it has up."""
    until = {"node": node, "type": EV_KEY, "code": code, "value": int(down)}
    for tried in range(1, tries + 1):
        send()
        try:
            taken = reader.take(until=until, timeout=timeout)
            break
        except AgentError as error:
            if "TimeoutError" not in str(error) or tried == tries:
                raise
    strays = [event for event in taken if event[0] != node]
    assert not strays, f"events on other nodes than {node}: {strays}"
    return taken[-1]


def guest_time_stamp(machine: Machine) -> int:
    """The guest's monotonic clock now, as a record's time_stamp would
    have it (milliseconds, signed 32 bits)."""
    ms = int(machine.call("time:monotonic") * 1000) & 0xFFFFFFFF
    return ms - (1 << 32) if ms >= 1 << 31 else ms
