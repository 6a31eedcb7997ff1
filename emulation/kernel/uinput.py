# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The kit's replicas (emulation.devices.Device, emulation.hardware) as real
kernel devices, made with uinput in the guest, and gestures played into them.

Guest side, called by the host through the agent
(Machine.call("emulation.kernel.uinput:...")):
- create(description): a uinput device from a Device (dataclasses.asdict of
  it), set up with raw ioctls on /dev/uinput: its name and ids, event types,
  key, relative, absolute (with their ranges and resolutions), switch, LED
  and MSC codes, input properties, and autorepeat if it has it. Returns
  {"id", "node", "sysname"}.
- play(scripts): hardware.play_into over the devices made, {id: script},
  keeping the script's gaps between frames (see there: the kernel stamps
  a frame when it is written, and a guest under emulation on a busy
  machine is often tens of milliseconds late, at times hundreds).
  Each frame is written into the device whole, when its time comes; right
  after each write, a reader of the device's own evdev node takes what the
  kernel made of the frame, which is there by then, since the kernel hands
  a written frame to evdev's clients before write() returns. Returns the
  start and every frame as the kernel passed it on (`Frame`).
- send_key(id, code, down): one key change and its report.
- destroy(id).

Every uinput device of the kit is made here. The typist's keyboard
(typist.py) and the keyboard with the keys QEMU cannot send (F13-F24) are
bare keyboards, `keyboard(name, keys)`: only their keys, no scan codes,
LEDs or autorepeat. The typist makes its own through create() without a
reader of the node (read_back_events=False: nothing reads back what it
types, at its pace); the other is a Replicas like any replica.

The kernel stamps each event with its own clock as it takes it, whatever
time the writer put in (Debian 12's kernel predates uinput's use of that
time): a frame's time is when it was written, which is why play() returns
the kernel's stamps.

What the kernel does with a frame before evdev's clients see it, and
umockdev's emulation does not (it hands the node's readers the bytes
written): it drops an event that repeats the value it has for the code (a
key's press when it is down, a switch's state, an absolute axis' value,
per slot for the multitouch axes) and a relative motion of 0, sends
ABS_MT_SLOT only before a change in another slot than the last, drops a
frame left empty, and adds autorepeat (value 2) for a key held past the
device's delay if it has EV_REP. A real device's driver reports through
the same filter.

Host side: `Replicas(machine, devices)` makes them, `play({device:
script})` plays and returns a `Played`, `send_key(device, code, down)`
presses or releases one key, `close()` takes them away again.
"""

from __future__ import annotations

import dataclasses
import fcntl
import itertools
import os
import struct
from pathlib import Path
from typing import TYPE_CHECKING, Any, Mapping, NamedTuple, Sequence

from ..devices import (EV_KEY, EV_LED, EV_MSC, EV_REL, EV_SW, EV_SYN, INPUT_EVENT,
                       SYN_REPORT, Axis, Device, Event, time_stamp)
from ..hardware import play_into
from .evdev import CLOCK_MONOTONIC, EVIOCSCLOCKID

if TYPE_CHECKING:
    from .machine import Machine

MODULE = "emulation.kernel.uinput"

# Request numbers from linux/uinput.h: _IO/_IOW/_IOR of type 'U'.
_IOC_WRITE, _IOC_READ = 1, 2


def _uioc(direction: int, number: int, size: int) -> int:
    return (direction << 30) | (size << 16) | (ord("U") << 8) | number


UI_DEV_CREATE = _uioc(0, 1, 0)
UI_DEV_DESTROY = _uioc(0, 2, 0)
# struct uinput_setup: struct input_id (bus, vendor, product, version), the
# name (80 bytes), ff_effects_max.
UINPUT_SETUP = struct.Struct("HHHH80sI")
UI_DEV_SETUP = _uioc(_IOC_WRITE, 3, UINPUT_SETUP.size)
# struct uinput_abs_setup: the code, padding, struct input_absinfo (value,
# minimum, maximum, fuzz, flat, resolution).
UINPUT_ABS_SETUP = struct.Struct("H2xiiiiii")
UI_ABS_SETUP = _uioc(_IOC_WRITE, 4, UINPUT_ABS_SETUP.size)
_INT = 4
UI_SET_EVBIT = _uioc(_IOC_WRITE, 100, _INT)
UI_SET_KEYBIT = _uioc(_IOC_WRITE, 101, _INT)
UI_SET_RELBIT = _uioc(_IOC_WRITE, 102, _INT)
UI_SET_ABSBIT = _uioc(_IOC_WRITE, 103, _INT)
UI_SET_MSCBIT = _uioc(_IOC_WRITE, 104, _INT)
UI_SET_LEDBIT = _uioc(_IOC_WRITE, 105, _INT)
UI_SET_SWBIT = _uioc(_IOC_WRITE, 109, _INT)
UI_SET_PROPBIT = _uioc(_IOC_WRITE, 110, _INT)
SYSNAME_SIZE = 64


def ui_get_sysname(length: int = SYSNAME_SIZE) -> int:
    return _uioc(_IOC_READ, 44, length)


# The ioctl that sets each type's codes.
_CODE_BITS = {EV_KEY: UI_SET_KEYBIT, EV_REL: UI_SET_RELBIT, EV_MSC: UI_SET_MSCBIT,
              EV_SW: UI_SET_SWBIT, EV_LED: UI_SET_LEDBIT}

BUS_VIRTUAL = 0x06
TAPOLUX_VENDOR = 0x7461


def keyboard(name: str, keys: Sequence[int], product: int = 1) -> Device:
    """A bare keyboard for a guest's own typing: only `keys`, with neither
    scan codes, LEDs nor autorepeat (without EV_REP the kernel makes no
    repeats of its own while a key is held), on the virtual bus."""
    return Device(number=0, name=name, kind="keyboard", keys=tuple(keys), msc=(),
                  bus_id=(BUS_VIRTUAL, TAPOLUX_VENDOR, product, 1))


def key_frame(code: int, value: int) -> bytes:
    """One key change and its SYN_REPORT, as written into uinput; the time
    is left zero, since the kernel stamps each event itself."""
    return INPUT_EVENT.pack(0, 0, EV_KEY, code, value) \
        + INPUT_EVENT.pack(0, 0, EV_SYN, SYN_REPORT, 0)


def device_of(description: Mapping[str, Any]) -> Device:
    """The Device that dataclasses.asdict made `description` of (through JSON)."""
    fields = {key: tuple(value) if isinstance(value, list) else value
              for key, value in description.items()}
    fields["axes"] = tuple(Axis(**axis) for axis in description["axes"])
    return Device(**fields)


# --- guest side ----------------------------------------------------------------------


@dataclasses.dataclass
class Made:
    """A uinput device of this guest, and a reader of its event node (-1
    for a device made without one)."""

    device: Device
    fd: int
    node: str
    sysname: str
    reader: int


MADE: dict[int, Made] = {}
NUMBERS = itertools.count(1)


def set_up(fd: int, device: Device) -> None:
    """Describe `device` to a fresh /dev/uinput descriptor, bit by bit."""
    for ev_type in device.event_types:
        fcntl.ioctl(fd, UI_SET_EVBIT, ev_type)
        for code in device.codes_of(ev_type) if ev_type in _CODE_BITS else ():
            fcntl.ioctl(fd, _CODE_BITS[ev_type], code)
    for prop in device.props:
        fcntl.ioctl(fd, UI_SET_PROPBIT, prop)
    bus, vendor, product, version = device.bus_id
    fcntl.ioctl(fd, UI_DEV_SETUP, UINPUT_SETUP.pack(bus, vendor, product, version,
                                                    device.name.encode(), 0))
    # Each axis at its lowest value, without fuzz, as the emulated bed has it.
    for axis in device.axes:
        fcntl.ioctl(fd, UI_ABS_SETUP, UINPUT_ABS_SETUP.pack(
            axis.code, axis.minimum, axis.minimum, axis.maximum, 0, 0, axis.resolution))


def event_node(sysname: str) -> str:
    """The evdev node of input device `sysname` ("input12")."""
    found = sorted(Path(f"/sys/devices/virtual/input/{sysname}").glob("event*"))
    if len(found) != 1:
        raise LookupError(f"{sysname} has {len(found)} event nodes")
    return f"/dev/input/{found[0].name}"


def create(description: dict, read_back_events: bool = True) -> dict:
    """Make a uinput device from a Device's description; {"id", "node", "sysname"}.
    The node exists when this returns (devtmpfs makes it as the kernel
    registers the device); udev may not have seen it yet. With
    `read_back_events`, a reader of the node keeps what the kernel made of
    each frame, for play()."""
    device = device_of(description)
    fd = os.open("/dev/uinput", os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    reader = -1
    try:
        set_up(fd, device)
        fcntl.ioctl(fd, UI_DEV_CREATE)
        buffer = bytearray(SYSNAME_SIZE)
        fcntl.ioctl(fd, ui_get_sysname(), buffer)
        sysname = bytes(buffer).split(b"\0", 1)[0].decode()
        node = event_node(sysname)
        if read_back_events:
            reader = os.open(node, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            fcntl.ioctl(reader, EVIOCSCLOCKID, struct.pack("i", CLOCK_MONOTONIC))
    except BaseException:
        os.close(fd)
        raise
    number = next(NUMBERS)
    MADE[number] = Made(device, fd, node, sysname, reader)
    return {"id": number, "node": node, "sysname": sysname}


def read_back(reader: int) -> list[list[int]]:
    """What the kernel has handed the node's reader and no one took:
    [seconds, microseconds, type, code, value] each."""
    events = []
    while True:
        try:
            data = os.read(reader, INPUT_EVENT.size * 64)
        except BlockingIOError:
            return events
        events += [list(INPUT_EVENT.unpack_from(data, offset))
                   for offset in range(0, len(data), INPUT_EVENT.size)]


def split_repeats(events: list[list[int]]) -> tuple[list[list[int]], list[list[int]]]:
    """Events read back, split into those of frames written and the
    kernel's own autorepeat frames (a key's value 2, then SYN_REPORT), which
    may come between them when a key stays down past the repeat delay."""
    written: list[list[int]] = []
    repeats: list[list[int]] = []
    group: list[list[int]] = []
    for event in events:
        group.append(event)
        if event[2] == EV_SYN:
            changes = [change for change in group if change[2] != EV_SYN]
            repeated = bool(changes) and all(change[2] == EV_KEY and change[4] == 2
                                             for change in changes)
            (repeats if repeated else written).extend(group)
            group = []
    return written + group, repeats


def play(scripts: dict[str, list[list[int]]]) -> dict:
    """Play {id: script} into the devices made (hardware.play_into); returns
    {"start": µs, "frames": [[time in the script, id, events the kernel
    passed on, autorepeat events since the device's frame before], ...]},
    in the order written."""
    by_device = {MADE[int(number)].device: (int(number), MADE[int(number)])
                 for number in scripts}
    frames: list[list] = []
    for _, made in by_device.values():
        read_back(made.reader)  # anything the kernel added before, as autorepeat

    def write(device: Device, t: int, frame: bytes) -> None:
        number, made = by_device[device]
        before = read_back(made.reader)
        os.write(made.fd, frame)
        passed, repeats = split_repeats(before + read_back(made.reader))
        frames.append([t, number, passed, repeats])

    start = play_into(write, {MADE[int(number)].device: [tuple(event) for event in script]
                              for number, script in scripts.items()}, keep_gaps=True)
    return {"start": start, "frames": frames}


def send_key(number: int, code: int, down: bool) -> None:
    """Press or release one key of device `number`, with its report."""
    os.write(MADE[number].fd, key_frame(code, int(down)))


def destroy(number: int) -> None:
    made = MADE.pop(number)
    if made.reader >= 0:
        os.close(made.reader)
    try:
        fcntl.ioctl(made.fd, UI_DEV_DESTROY)
    finally:
        os.close(made.fd)


# --- host side -----------------------------------------------------------------------


class Frame(NamedTuple):
    """One frame of a script, and what the kernel made of it: its time in
    the script (µs), its device, and the events evdev's clients got,
    (seconds, microseconds, type, code, value), SYN_REPORT included; none
    if the kernel dropped the whole frame. `repeats`: the autorepeat events
    the kernel sent on the device since its frame before (a guest that
    stalls may write a key's release past the repeat delay)."""

    t: int
    device: Device
    events: list[tuple[int, int, int, int, int]]
    repeats: list[tuple[int, int, int, int, int]]

    @property
    def time_stamp(self) -> int:
        """The time_stamp a record of this frame carries (the kernel's stamp)."""
        if not self.events:
            raise LookupError(f"the kernel dropped the frame at {self.t} µs on "
                              f"{self.device.name}")
        seconds, microseconds = self.events[0][:2]
        return time_stamp(seconds * 1_000_000 + microseconds)

    def changes(self) -> list[tuple[int, int, int]]:
        """(type, code, value) of its events, SYN_REPORT left out."""
        return [tuple(event[2:]) for event in self.events if event[2] != EV_SYN]


@dataclasses.dataclass
class Played:
    """A play: its start on the guest's monotonic clock (µs) and its frames."""

    start: int
    frames: list[Frame]


class Replicas:
    """Devices made with uinput in the guest of `machine`, which udev has
    seen once this returns (`udevadm settle`)."""

    def __init__(self, machine: Machine, devices: Sequence[Device]) -> None:
        self.machine = machine
        self.ids: dict[Device, int] = {}
        self.nodes: dict[Device, str] = {}
        try:
            for device in devices:
                made = machine.call(f"{MODULE}:create", dataclasses.asdict(device))
                self.ids[device] = made["id"]
                self.nodes[device] = made["node"]
            machine.run(["udevadm", "settle", "--timeout=120"], timeout=150)
        except BaseException:
            self.close()
            raise

    def play(self, scripts: Mapping[Device, Sequence[Event]]) -> Played:
        """Play the scripts in the guest, now; returns once the last frame is in."""
        devices = {number: device for device, number in self.ids.items()}
        length = max((script[-1][0] for script in scripts.values() if script), default=0)
        done = self.machine.call(f"{MODULE}:play",
                                 {str(self.ids[device]): [list(event) for event in script]
                                  for device, script in scripts.items()},
                                 wait=length / 1e6)
        return Played(done["start"], [Frame(t, devices[number], [tuple(e) for e in events],
                                            [tuple(e) for e in repeats])
                                      for t, number, events, repeats in done["frames"]])

    def send_key(self, device: Device, code: int, down: bool) -> None:
        """Press or release one key of `device` in the guest, now."""
        self.machine.call(f"{MODULE}:send_key", self.ids[device], code, down)

    def close(self) -> None:
        """Take the devices away again, and wait until udev has seen it."""
        for number in self.ids.values():
            self.machine.call(f"{MODULE}:destroy", number)
        self.ids.clear()
        self.nodes.clear()
        self.machine.run(["udevadm", "settle", "--timeout=120"], timeout=150)
