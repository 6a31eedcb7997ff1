# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""What each kind of device gives, on replicas of real hardware
(emulation.hardware): a laptop with a clickpad, a TrackPoint whose buttons
come through the touchpad, a lid switch, a power button and a built-in
keyboard, with a trackball and a touchscreen plugged in, on a machine whose
DMI data makes libinput's quirks for it apply.

libinput decides which gestures become key and button events, by its own
defaults in the backend's own context: the records are what it gives,
exactly, and `libinput debug-events` on the same replicas gives the same.

The cases are played one after the other to one backend, and then to one
peer, each on a fresh test bed. Every case ends with Escape tapped on the
keyboard, well after the gesture: once that is in, everything before it has
been read, so a gesture that gives nothing is seen to give nothing, and the
next case starts from rest.
"""

from __future__ import annotations

import contextlib
import dataclasses
import subprocess
from typing import Callable, Iterator, Union

import pytest

from emulation import (EXIT_TIMEOUT, Backend, TestBed, Unavailable, environment, hardware, launch,
                       wait_until)
from emulation.devices import time_stamp
from emulation.gestures import (CASE_IDS, CASES, L, change_of, is_sentinel_release,
                                records_due, sentinel, with_sentinel)
from emulation.peer import Peer, PeerEvent, launch_peer, peer_changes

Running = Union[Backend, Peer]


@contextlib.contextmanager
def laptop_testbed(dmi: str | None = hardware.X1_CARBON_3RD_DMI) -> Iterator[TestBed]:
    """A test bed with the laptop (L) on it, destroyed on leaving."""
    try:
        testbed = TestBed()
    except Unavailable as why:
        pytest.skip(str(why))
    try:
        assert hardware.install(testbed, dmi) == L
        yield testbed
    finally:
        testbed.close()


def play_cases(start: Callable[[TestBed], Running],
               read_case: Callable[[Running, int], None]) -> list[int]:
    """On a fresh laptop test bed, start a program, then play the cases one
    after the other, each once the one before has been read to its end.
    Returns when each case started (hardware.play)."""
    starts = []
    with laptop_testbed() as testbed:
        try:
            running = start(testbed)
        except Unavailable as why:
            pytest.skip(str(why))
        try:
            targets = {testbed.node_target(device) for device in L.all()}
            wait_until(lambda: targets <= running.open_files() or running.proc.poll() is not None,
                       "the program to open every device")
            for number, (_, _, gesture, _) in enumerate(CASES):
                starts.append(hardware.play(testbed, {
                    getattr(L, role): script for role, script in with_sentinel(gesture).items()}))
                read_case(running, number)
        finally:
            running.kill()
    return starts


@dataclasses.dataclass
class Played:
    """Per case: the backend's records and when its replays started, and
    the peer's events."""

    records: list[list[dict]]
    starts: list[int]
    peer: list[list[PeerEvent]]


@pytest.fixture(scope="module")
def played(programs) -> Played:
    """Every case played once to the backend and once to the peer."""
    records: list[list[dict]] = []
    peer_events: list[PeerEvent] = []

    def read_records(backend: Backend, number: int) -> None:
        case = backend.read_records(1)
        while not is_sentinel_release(change_of(case[-1])):
            case += backend.read_records(1)
        records.append(case)
        if number == len(CASES) - 1:
            assert backend.stop() == []

    def read_peer(peer: Peer, number: int) -> None:
        peer.wait_for(lambda events: sum(map(is_sentinel_release, peer_changes(events))) > number,
                      f"the Escape at the end of case {number}")
        if number == len(CASES) - 1:
            peer_events.extend(peer.stop())

    starts = play_cases(lambda testbed: launch(testbed, programs), read_records)
    play_cases(lambda testbed: launch_peer(testbed, programs), read_peer)
    by_case: list[list[PeerEvent]] = [[]]
    for event in peer_events:
        by_case[-1].append(event)
        if event.change() and is_sentinel_release(event.change()):
            by_case.append([])
    return Played(records, starts, by_case[:-1])


def due(start: int, expected) -> list[dict]:
    """The records of `expected`, for a gesture played from `start`."""
    return records_due(expected, lambda code, state, t: time_stamp(start + t))


@pytest.mark.parametrize("number", range(len(CASES)), ids=CASE_IDS)
def test_replica_gives_exactly_these_records(number, played):
    _, _, gesture, expected = CASES[number]
    assert played.records[number] == due(played.starts[number], expected + sentinel(gesture))


def side_by_side(played: Played) -> str:
    """Per case, the backend's records and the peer's events in short form."""
    lines = []
    for (replica, gesture, *_), records, events in zip(CASES, played.records, played.peer):
        ours = [f"{r['event_name']} {r['key_name']} {r['state_code']}" for r in records]
        theirs = [event.short() for event in events if event.kind in SHOWN]
        lines.append(f"{replica}: {gesture}\n  backend: {'; '.join(ours)}\n"
                     f"  peer:    {'; '.join(theirs)}")
    return "\n".join(lines)


SHOWN = ("KEYBOARD_KEY", "POINTER_BUTTON", "SWITCH_TOGGLE")


def test_backend_says_what_the_peer_says(played):
    """The same replicas and gestures, the same key and button events in
    the same order as `libinput debug-events` (the switch toggles and the
    motion, scroll and touch events it also shows are not records)."""
    ours = [[change_of(r) for r in records] for records in played.records]
    theirs = [peer_changes(events) for events in played.peer]
    assert ours == theirs, side_by_side(played)


@pytest.mark.parametrize("device, dmi, applied, not_applied", [
    # [Lenovo X1 Carbon 3rd Touchpad] in 50-system-lenovo.quirks, by the DMI data
    (L.clickpad, hardware.X1_CARBON_3RD_DMI,
     ["ModelLenovoT450Touchpad=1", "AttrPalmPressureThreshold=150"], []),
    (L.clickpad, None, [], ["ModelLenovoT450Touchpad=1", "AttrPalmPressureThreshold=150"]),
    # [Logitech Marble Mouse Trackball] and [Trackball], by ids and name
    (L.trackball, None, ["ModelTrackball=1", "AttrEventCodeDisable=BTN_MIDDLE;"], []),
    # [Serial Keyboards]: the keyboard the lid switch pairs with
    (L.keyboard, None, ["AttrKeyboardIntegration=internal"], []),
], ids=["clickpad on the ThinkPad", "clickpad on another machine", "trackball", "keyboard"])
def test_libinput_quirks_apply_to_the_replicas(device, dmi, applied, not_applied, programs):
    """The table's cases stand on these quirks: libinput's own tool lists
    what it applies to the replica on the emulated machine."""
    with laptop_testbed(dmi) as testbed:
        try:
            listed = subprocess.run(["libinput", "quirks", "list", device.devnode],
                                    env=environment(testbed.root, programs.fixes),
                                    capture_output=True, text=True, timeout=EXIT_TIMEOUT)
        except FileNotFoundError as error:
            pytest.skip(f"libinput not found (apt-get install libinput-tools): {error}")
    quirks = set(listed.stdout.splitlines())
    assert set(applied) <= quirks and not set(not_applied) & quirks, listed
