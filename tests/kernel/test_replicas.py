# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The laptop's replicas (emulation.hardware.laptop()) as real kernel devices:
made with uinput in the guest (emulation.kernel.uinput), found by the real
udev, on a guest whose DMI data is a ThinkPad X1 Carbon 3rd's (conftest's
machine), so that libinput's quirks for it apply as on the real laptop.

The gestures of emulation.gestures, the table that tests/emulated/
test_hardware.py plays on the emulated bed, are played into them one after
the other, with the backend and `libinput debug-events` running side by
side on the same devices: the records must be exactly the table's, each
stamped with the time the kernel gave the frame that made it, and say what
the peer says.

Where the real kernel and the emulated bed differ, and which is right:
- What libinput reads. umockdev hands the node's readers every event
  written; the kernel leaves out those that repeat the device's state (a
  finger put down where the last one in its slot was, with the same
  pressure; a TrackPoint frame's motion of 0 on one axis) and sends
  ABS_MT_SLOT only when the slot changes (emulation.kernel.uinput lists
  its filtering). A real device's frames come through the same filter, so
  the kernel's frames are the ones real hardware gives; libinput keeps
  each slot's state and makes the same of both, and every case gives the
  same records on both beds (test_kernel_leaves_out_only_repeats shows
  that nothing else is lost on the way).
- The time stamps. The emulated bed stamps each event with its time in the
  script; the kernel stamps a frame when it is written into uinput, and
  Debian 12's kernel ignores the time the writer puts in. Both are right
  for their bed: a record carries the time of the frame that made it, as
  the kernel stamped it on a real machine too.
- Autorepeat. The keyboard replica has EV_REP, so the kernel repeats a key
  held past 250 ms, as it does for a real keyboard; the emulated bed never
  repeats. A key of the table is held 50 ms, but a guest that stalls may
  write the release later: the repeats (value 2) then come first, and
  libinput, like the backend, passes no repeat on, so the records are the
  same. The player keeps them apart from the frames written (Frame.repeats).
"""

from __future__ import annotations

import dataclasses
import signal
from typing import Iterator

import pytest

from emulation.constants import RECORD_TIMEOUT
from emulation.devices import EV_ABS, EV_KEY, EV_REL, EV_SW, EV_SYN, Device, Event
from emulation.gestures import (CASE_IDS, CASES, L, change_of, is_sentinel_release,
                                records_due, sentinel, with_sentinel)
from emulation.hardware import ABS_MT_SLOT, ABS_MT_TRACKING_ID, X1_CARBON_3RD
from emulation.kernel import Machine
from emulation.kernel.uinput import Played, Replicas
from emulation.peer import COMMAND, PeerEvent, peer_changes, peer_events

# The line the peer prints for the Escape's release that ends each case.
SENTINEL_LINE = r"KEY_ESC \(1\) released[^\n]*\n"
ABS_MT_LAST = 0x3d  # ABS_MT_TOOL_Y


@pytest.fixture(scope="module")
def replicas(machine: Machine) -> Iterator[Replicas]:
    """The laptop's devices in the guest, for this module: taken away again
    at its end, so that later cases see the guest's own devices only."""
    made = Replicas(machine, L.all())
    yield made
    made.close()


@dataclasses.dataclass
class Run:
    """Per case: how the kernel took its frames, the backend's records and
    the peer's events."""

    played: list[Played]
    records: list[list[dict]]
    peer: list[list[PeerEvent]]


@pytest.fixture(scope="module")
def run(machine: Machine, nodes: dict, replicas: Replicas) -> Run:
    """Every case played once, to the backend and the peer together."""
    every = sorted({*nodes.values(), *replicas.nodes.values()})
    backend = machine.start_backend()
    peer = machine.spawn(COMMAND, stdin=False)
    try:
        machine.wait_ready(backend, every)
        machine.wait_ready(peer, every)
        played, records, peer_output = [], [], []
        for _, _, gesture, _ in CASES:
            played.append(replicas.play({getattr(L, role): script
                                         for role, script in with_sentinel(gesture).items()}))
            case = backend.read_records(1)
            while not is_sentinel_release(change_of(case[-1])):
                case += backend.read_records(1)
            records.append(case)
            peer_output.append(peer.read_bytes(pattern=SENTINEL_LINE,
                                               timeout=RECORD_TIMEOUT).decode())
        assert backend.stop() == [], "records after the last case"
        peer.signal(signal.SIGINT)
        assert peer.wait() == 0, f"the peer failed:\n{peer.stderr}"
    finally:
        backend.release()
        peer.release()
    return Run(played, records, [peer_events(text) for text in peer_output])


def kernel_time_stamp(played: Played, code: int, state: int, t: int) -> int:
    """The kernel's stamp of the frame at `t` in which a key or button went
    to `state`: the one a record that this change makes must carry."""
    found = [frame for frame in played.frames
             if frame.t == t and any(ev_type == EV_KEY and value == state
                                     for ev_type, _, value in frame.changes())]
    assert len(found) == 1, f"{len(found)} frames at {t} µs for {code} {state}: {played.frames}"
    return found[0].time_stamp


@pytest.mark.parametrize("number", range(len(CASES)), ids=CASE_IDS)
def test_replica_gives_exactly_these_records(number: int, run: Run) -> None:
    _, _, gesture, expected = CASES[number]
    played = run.played[number]
    assert run.records[number] == records_due(
        expected + sentinel(gesture),
        lambda code, state, t: kernel_time_stamp(played, code, state, t))


def test_backend_says_what_the_peer_says(run: Run) -> None:
    """The same key and button events, in the same order, as `libinput
    debug-events` on the same devices at the same time."""
    ours = [[change_of(r) for r in records] for records in run.records]
    theirs = [peer_changes(events) for events in run.peer]
    assert ours == theirs, "\n".join(
        f"{replica}: {gesture}\n  backend: {mine}\n  peer:    {peer}"
        for (replica, gesture, *_), mine, peer in zip(CASES, ours, theirs))


def kernel_filtered(frames: list[tuple[Device, list[Event]]]) -> list[list[tuple]]:
    """What the kernel passes on of each frame written, by its rules
    (emulation.kernel.uinput): every event that repeats the device's state
    left out, and relative motion of 0; ABS_MT_SLOT and SYN_REPORT left out
    too (the kernel sends the slot when it changes)."""
    state: dict[tuple, int] = {}  # (device, type, code[, slot]): value
    slots: dict[Device, int] = {}
    passed = []
    for device, events in frames:
        kept = []
        for _, ev_type, code, value in events:
            if ev_type == EV_ABS and code == ABS_MT_SLOT:
                slots[device] = value
                continue
            if ev_type in (EV_KEY, EV_SW, EV_ABS):
                key = ((device, ev_type, code, slots.get(device, 0))
                       if ev_type == EV_ABS and ABS_MT_SLOT < code <= ABS_MT_LAST
                       else (device, ev_type, code))
                initial = 0  # keys, switches, and the slots' axes
                if len(key) == 4 and code == ABS_MT_TRACKING_ID:
                    initial = -1  # no finger in the slot
                elif ev_type == EV_ABS and len(key) == 3:
                    initial = next(axis.minimum for axis in device.axes if axis.code == code)
                if state.get(key, initial) == value:
                    continue
                state[key] = value
            if ev_type == EV_SYN or (ev_type == EV_REL and value == 0):
                continue
            kept.append((ev_type, code, value))
        passed.append(kept)
    return passed


def test_kernel_leaves_out_only_repeats(run: Run) -> None:
    """The emulated bed hands libinput every event written; the kernel
    leaves out those that repeat what the device already said (a new
    finger where the last one in its slot was, with the same pressure): a
    real device's events come through the same filter, and libinput,
    which keeps the state of each slot, makes the same of both. Nothing
    else of the frames is lost or cut on the way through uinput (the
    kernel's autorepeat comes in frames of its own, kept apart)."""
    written, taken = [], []
    for (_, _, gesture, _), played in zip(CASES, run.played):
        scripts = {getattr(L, role): script for role, script in with_sentinel(gesture).items()}
        for frame in played.frames:
            written.append((frame.device, [event for event in scripts[frame.device]
                                           if event[0] == frame.t]))
            taken.append([event for event in frame.changes()
                          if event[:2] != (EV_ABS, ABS_MT_SLOT)])
    due = kernel_filtered(written)
    wrong = [(device.name, events, got, expected)
             for (device, events), got, expected in zip(written, taken, due) if got != expected]
    assert not wrong, "\n".join(map(str, wrong[:20]))


# What the real udev says of a replica beyond what the emulated bed's udev
# database does (Device.udev_properties): libwacom's hwdb marks every
# device of the ISDv4 E6 a tablet, the finger one too, as on the real
# machine; libinput takes a device that is both for a touchscreen, so the
# emulated bed, which leaves the mark out, gets the same handling.
UDEV_EXTRA = {"touchscreen": {"ID_INPUT_TABLET": "1"}}


@pytest.mark.parametrize("replica", [field.name for field in dataclasses.fields(L)])
def test_udev_marks_each_replica_as_the_emulated_bed_does(machine: Machine, replicas: Replicas,
                                                          replica: str) -> None:
    """The real udev's input_id builtin and hwdb make of each replica's
    ids and capabilities the same kind of device that the emulated bed
    declares (its ID_INPUT_* marks; sizes such as ID_INPUT_WIDTH_MM aside)."""
    device = getattr(L, replica)
    listed = machine.run(["udevadm", "info", "--query=property", "--name",
                          replicas.nodes[device]]).stdout.decode()
    marks = dict(line.split("=", 1) for line in listed.splitlines()
                 if line.startswith("ID_INPUT") and not line.split("=", 1)[0].endswith("_MM"))
    assert marks == {**device.udev_properties(), **UDEV_EXTRA.get(replica, {})}, listed


@pytest.mark.parametrize("replica, applied", [
    # [Lenovo X1 Carbon 3rd Touchpad] in 50-system-lenovo.quirks, by the DMI data
    ("clickpad", ["ModelLenovoT450Touchpad=1", "AttrPalmPressureThreshold=150"]),
    # [Logitech Marble Mouse Trackball] and [Trackball], by ids and name
    ("trackball", ["ModelTrackball=1", "AttrEventCodeDisable=BTN_MIDDLE;"]),
    # [Serial Keyboards]: the keyboard the lid switch pairs with
    ("keyboard", ["AttrKeyboardIntegration=internal"]),
])
def test_libinput_quirks_apply_in_the_guest(machine: Machine, replicas: Replicas, replica: str,
                                            applied: list[str]) -> None:
    """The cases stand on these quirks: libinput's own tool lists what it
    applies to each device, by the guest's DMI data that QEMU's -smbios
    options set."""
    listed = machine.run(["libinput", "quirks", "list",
                          replicas.nodes[getattr(L, replica)]]).stdout.decode()
    assert set(applied) <= set(listed.splitlines()), (
        f"{listed}\nmodalias: {machine.run(['cat', '/sys/class/dmi/id/modalias']).stdout!r}")


def test_guest_has_the_laptops_dmi_data(machine: Machine) -> None:
    """Every field QEMU can set is the laptop's, as the emulated bed has it;
    QEMU gives no chassis type (see hardware.Dmi.qemu_args)."""
    modalias = machine.run(["cat", "/sys/class/dmi/id/modalias"]).stdout.decode().strip()
    missing = [field for field in X1_CARBON_3RD.modalias().split(":")[1:-1]
               if not field.startswith("ct") and f":{field}:" not in modalias]
    assert not missing, modalias
