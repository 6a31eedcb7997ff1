# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Guest side: a second reader of the evdev nodes, beside the backend, that
says which node each event came through and when. The host calls these
functions through the agent (Machine.call("emulation.kernel.evdev:...")).

Events are lists [node, seconds, microseconds, type, code, value], stamped
on the monotonic clock (EVIOCSCLOCKID), as libinput has them: the backend's
time_stamp of an event is time_stamp_of(event).
"""

from __future__ import annotations

import errno
import fcntl
import itertools
import os
import select
import struct
import threading
import time
from pathlib import Path

# The event types are also the guest side's and its callers' from here.
from ..devices import EV_ABS, EV_KEY, EV_REL, EV_SYN, INPUT_EVENT  # noqa: F401

CLOCK_MONOTONIC = 1


def _ioc(direction: int, number: int, size: int) -> int:
    return (direction << 30) | (size << 16) | (ord("E") << 8) | number


def eviocgname(length: int = 256) -> int:
    return _ioc(2, 0x06, length)


EVIOCSCLOCKID = _ioc(1, 0xA0, 4)


def device_name(node: str) -> str:
    """The kernel's name of the device behind an evdev node (EVIOCGNAME)."""
    fd = os.open(node, os.O_RDONLY | os.O_NONBLOCK)
    try:
        buffer = bytearray(256)
        length = fcntl.ioctl(fd, eviocgname(len(buffer)), buffer)
        return bytes(buffer[:max(length - 1, 0)]).decode(errors="replace")
    finally:
        os.close(fd)


def devices() -> dict[str, str]:
    """Every evdev node of the guest: {node: device name}. A node whose
    device is going away while it is looked at is left out."""
    nodes = sorted(Path("/dev/input").glob("event*"), key=lambda p: int(p.name[5:]))
    found = {}
    for node in nodes:
        try:
            found[str(node)] = device_name(str(node))
        except OSError as error:
            if error.errno not in (errno.ENOENT, errno.ENODEV):
                raise
    return found


def nodes_named(names: list[str], timeout: float = 60.0) -> dict[str, str]:
    """{name: node} for each device name, waiting up to `timeout` s for udev
    to make the nodes (a device just plugged in)."""
    deadline = time.monotonic() + timeout
    while True:
        found = {name: node for node, name in devices().items() if name in names}
        if len(found) == len(set(names)) or time.monotonic() > deadline:
            missing = sorted(set(names) - set(found))
            if missing:
                raise LookupError(f"no evdev node for {missing}; there are {devices()}")
            return found
        time.sleep(0.1)


def new_nodes(before: list[str], count: int = 1, timeout: float = 60.0) -> dict[str, str]:
    """{node: name} of the nodes that are not among `before` (a list of
    devices() taken earlier), once there are `count` of them, waiting up to
    `timeout` s: the way to find a device plugged in later, whose name may
    be that of another one (two USB keyboards are both "QEMU QEMU USB
    Keyboard")."""
    deadline = time.monotonic() + timeout
    while True:
        added = {node: name for node, name in devices().items() if node not in before}
        if len(added) >= count:
            return added
        if time.monotonic() > deadline:
            raise LookupError(f"{len(added)} new evdev node(s) of {count} within {timeout} s: "
                              f"{added}")
        time.sleep(0.1)


def time_stamp_of(event: list) -> int:
    """The time_stamp the backend writes for an event: milliseconds on the
    monotonic clock, as a signed 32-bit number."""
    ms = (event[1] * 1_000_000 + event[2]) // 1000 & 0xFFFFFFFF
    return ms - (1 << 32) if ms >= 1 << 31 else ms


class Reader:
    """Reads a set of nodes from a thread, keeping every event in order."""

    def __init__(self, nodes: list[str]) -> None:
        self.fds: dict[int, str] = {}
        for node in nodes:
            fd = os.open(node, os.O_RDONLY | os.O_NONBLOCK)
            fcntl.ioctl(fd, EVIOCSCLOCKID, struct.pack("i", CLOCK_MONOTONIC))
            self.fds[fd] = node
        self.events: list[list] = []
        self.changed = threading.Condition()
        self.wake_read, self.wake_write = os.pipe()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self) -> None:
        while True:
            ready, _, _ = select.select([*self.fds, self.wake_read], [], [])
            if self.wake_read in ready:
                return
            for fd in ready:
                try:
                    data = os.read(fd, INPUT_EVENT.size * 64)
                except BlockingIOError:
                    continue
                except OSError:  # the device went away
                    del self.fds[fd]
                    os.close(fd)
                    continue
                with self.changed:
                    for offset in range(0, len(data), INPUT_EVENT.size):
                        fields = INPUT_EVENT.unpack_from(data, offset)
                        self.events.append([self.fds[fd], *fields])
                    self.changed.notify_all()

    def take(self, until: dict | None, count: int, timeout: float) -> list[list]:
        """Every event kept, up to and including the `count`th that matches
        `until` (a dict of node, type, code, value) and the rest of its frame
        (up to the SYN_REPORT that ends it on its node), waiting for them up
        to `timeout` s; with `until` None, every event kept now."""
        def matches(event: list) -> bool:
            fields = dict(zip(("node", "sec", "usec", "type", "code", "value"), event))
            return all(fields[key] == value for key, value in (until or {}).items())

        def end() -> int | None:
            if until is None:
                return len(self.events)
            seen = 0
            found = None
            for index, event in enumerate(self.events):
                if found is None and matches(event):
                    seen += 1
                    if seen == count:
                        found = event
                if found is not None and event[0] == found[0] and event[3:5] == [EV_SYN, 0]:
                    return index + 1
            return None

        with self.changed:
            if not self.changed.wait_for(lambda: end() is not None, timeout):
                raise TimeoutError(f"no {count} event(s) {until} within {timeout} s; "
                                   f"kept: {self.events[-40:]}")
            stop = end()
            taken, self.events = self.events[:stop], self.events[stop:]
            return taken

    def close(self) -> None:
        os.write(self.wake_write, b"!")
        self.thread.join()
        for fd in self.fds:
            os.close(fd)
        os.close(self.wake_read)
        os.close(self.wake_write)


READERS: dict[int, Reader] = {}
NUMBERS = itertools.count(1)


def start_reading(nodes: list[str]) -> int:
    """Start reading `nodes`; returns the reader's number for take_events."""
    number = next(NUMBERS)
    READERS[number] = Reader(nodes)
    return number


def take_events(reader: int, until: dict | None = None, count: int = 1,
                timeout: float = 30.0) -> list[list]:
    """Reader.take of reader number `reader`."""
    return READERS[reader].take(until, count, timeout)


def stop_reading(reader: int) -> None:
    READERS.pop(reader).close()
