# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Every system call the installed backend makes over a whole session on
the real kernel, seen by strace in the guest: none may be refused by the
filter but the few it is known to refuse (emulation.trace), and no ioctl
at all.

Under the emulation no ioctl reaches a kernel, so only here does the
filter's ioctl rule meet what libinput and libevdev really ask of evdev:
the trace must show EVIOCSCLOCKID and evdev's EVIOCG* reads after the
filter, all allowed. A session: keys and buttons on the machine's own
devices; a USB keyboard, mouse and tablet plugged in, used and pulled out;
a touchscreen and a pen tablet made with uinput and taken away; then the
stop command. Every record is exact. The same session for the guest's own
build and for the i386 one, run through the kernel's 32-bit entry."""

from __future__ import annotations

import itertools
import os
from pathlib import Path
from typing import Iterator

import pytest

from emulation import record
from emulation.hardware import pen_tablet, touchscreen
from emulation.kernel import GuestProcess, Machine, NodeReader
from emulation.kernel.abis import ABIS, SECCOMP_ARCHES
from emulation.kernel.evdev import time_stamp_of
from emulation.kernel.messages import backend_messages
from emulation.kernel.playing import read_trace, use_present
from emulation.kernel.plugging import change, plug, send_button, send_key, unplug
from emulation.kernel.uinput import Replicas
from emulation.trace import (calls_after_filter, refused, session_calls, summary,
                             unexpected_refusals)

STRACE = "/usr/bin/strace"
TRACES = itertools.count(1)

# The machine's own devices: (kind, which, QEMU's name, the kernel's name
# and code).
PRESENT = [
    ("keyboard", "ps2", "a", "KEY_A", 30),
    ("keyboard", "virtio", "x", "KEY_X", 45),
    ("keyboard", "usb", "f12", "KEY_F12", 88),
    ("pointer", "ps2", "left", "BTN_LEFT", 272),
    ("pointer", "usb-tablet", "right", "BTN_RIGHT", 273),
    ("pointer", "virtio-mouse", "middle", "BTN_MIDDLE", 274),
]
# Plugged in later: (driver, QEMU's name, the kernel's name and code).
PLUGGED = [
    ("usb-kbd", "b", "KEY_B", 48),
    ("usb-mouse", "left", "BTN_LEFT", 272),
    ("usb-tablet", "middle", "BTN_MIDDLE", 274),
]


@pytest.fixture
def trace_path(machine: Machine, kernel_dir: Path, abi: str) -> Iterator[str]:
    """Where strace writes in the guest (its own /run). Afterwards, passed
    or failed, the trace is kept beside the console's log (calls-ABI.trace),
    to see what a failure saw, and removed from the guest."""
    if not os.path.exists(STRACE):
        pytest.skip(f"{STRACE} not found (apt-get install strace)")
    path = f"/run/tapolux-calls-{os.getpid()}-{next(TRACES)}.trace"
    yield path
    kept = machine.run(["cat", path], check=False)
    if kept.returncode == 0:
        (kernel_dir / f"calls-{abi}.trace").write_bytes(kept.stdout)
    machine.run(["rm", "-f", path])


@pytest.fixture
def traced_backend(machine: Machine, nodes: dict, trace_path: str,
                   installed_backend: str) -> Iterator[GuestProcess]:
    """The installed backend of the case's ABI started as root under
    strace -D -f: strace runs beside it, so the backend keeps the process id
    the agent started, and the looks at it (open nodes, its wait) are the
    backend's own. The guest's strace is this machine's, an amd64 program,
    which traces an i386 process through the 32-bit entry and names its
    calls as that ABI does (socketcall's sub-calls by their own names)."""
    # -n and -X verbose: each call's number and its arguments' values, for
    # the session's calls (emulation.trace.session_calls).
    backend = machine.spawn([STRACE, "-D", "-f", "-n", "-X", "verbose", "-o", trace_path,
                             installed_backend])
    try:
        machine.wait_ready(backend, sorted(nodes.values()))
        yield backend
    finally:
        if backend.running():
            backend.stop()
        backend.release()


def use_plugged(machine: Machine, backend: GuestProcess) -> None:
    """Each kind of USB device plugged in, a key or button on it, pulled out."""
    for driver, qcode, name, code in PLUGGED:
        device = plug(machine, driver, f"traced-{driver}")
        try:
            machine.wait_ready(backend, [device.node])
            expected = []
            for down in (True, False):
                if driver == "usb-kbd":
                    event = change(device.reader, device.node, code, down,
                                   lambda: send_key(machine, device, qcode, down))
                else:
                    event = change(device.reader, device.node, code, down,
                                   lambda: send_button(machine, device, qcode, down))
                expected.append(record(time_stamp_of(event), name, code, int(down),
                                       "KEYBOARD_KEY" if driver == "usb-kbd"
                                       else "POINTER_BUTTON"))
            assert backend.read_records(2) == expected, driver
        finally:
            if device.present:
                unplug(machine, device)


def use_replicas(machine: Machine, backend: GuestProcess) -> None:
    """A touchscreen and a pen tablet made with uinput, opened by the
    backend (libinput looks the tablet up in libwacom), and taken away."""
    made = Replicas(machine, [touchscreen(1), pen_tablet(2)])
    try:
        machine.wait_ready(backend, sorted(made.nodes.values()))
    finally:
        made.close()


@pytest.mark.parametrize("abi", ABIS)
def test_a_whole_session_needs_no_refused_call(machine: Machine, nodes: dict,
                                               events: NodeReader, trace_path: str,
                                               traced_backend: GuestProcess,
                                               kernel_dir: Path, abi: str) -> None:
    backend = traced_backend
    use_present(machine, nodes, events, backend, PRESENT)
    use_plugged(machine, backend)
    use_replicas(machine, backend)
    # Nothing of the devices gone stands in the way of the next record.
    use_present(machine, nodes, events, backend, PRESENT)
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []
    trace = read_trace(machine, backend, trace_path)
    # The session's distinct calls as the filter test reads them for this
    # ABI (tests/unit/data/session-calls), made from the real kernel's trace.
    (kernel_dir / f"session-calls-{SECCOMP_ARCHES[abi]}.txt").write_text(
        session_calls(trace, SECCOMP_ARCHES[abi]))

    seen, refusals = summary(trace)
    assert seen, f"no call after the filter in the trace:\n{trace[-3000:]}"
    unexpected = unexpected_refusals(refusals)
    assert unexpected == {}, f"refused: {dict(refusals)}; seen: {dict(seen)}"
    ioctls = [call for call in calls_after_filter(trace) if call.name == "ioctl"]
    refused_ioctls = [call.text for call in ioctls if refused(call.name, call.error)]
    assert refused_ioctls == [], "ioctl requests the filter refused"
    requests = {call.ioctl_request for call in ioctls}
    assert "EVIOCSCLOCKID" in requests, sorted(requests)
    assert any(request.startswith("EVIOCG") for request in requests), sorted(requests)
