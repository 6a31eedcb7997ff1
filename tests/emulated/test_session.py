# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Only the typing of the session the backend serves, and only while that
session is in front of seat0: logind's state is the kit's stand-in
(emulation/logind.py), switched while the backend runs as logind switches
it, by renaming a new seat file into place.

Session A (uid 1000, graphical) serves the frontend; session B (uid 1001, a
text console) is the other one the seat switches to."""

from __future__ import annotations

import time

import pytest

from emulation import devices, hardware, process
from emulation.logind import Logind, Session
from emulation.records import changes_of

A, B = "2", "3"
UID_A, UID_B = 1000, 1001


@pytest.fixture
def logind(testbed) -> Logind:
    seat = Logind(testbed)
    seat.add(Session(A, UID_A))
    seat.add(Session(B, UID_B, kind="tty"))
    seat.activate(A)
    return seat


# How the backend finds session A: its parent runs there (pkexec keeps the
# caller's process as the parent); only its own cgroup is there (a parent
# that has gone); its parent is an application of A's user outside any
# session, whose display session is A.
FINDS = {
    "parent-in-session": lambda seat: seat.started_from(A),
    "own-cgroup": lambda seat: seat.started_from(A, own=True),
    "application-of-the-user": lambda seat: seat.started_by_app(UID_A),
}


def codes(records) -> list[tuple[int, int]]:
    return [(code, state) for code, state, _ in changes_of(records)]


def typed_codes(text: str) -> list[tuple[int, int]]:
    return [(code, state) for code, state, _ in devices.key_changes(devices.typed(text, 0))]


def type_on(testbed, device, text: str) -> None:
    hardware.play(testbed, {device: devices.typed(text, 0)})


@pytest.mark.parametrize("found", FINDS)
def test_a_switch_releases_what_is_held_and_reports_nothing_until_the_return(
        testbed, start_backend, logind, found):
    FINDS[found](logind)
    keyboard = testbed.add(devices.keyboard(0))
    mouse = testbed.add(devices.mouse(1))
    backend = start_backend()
    testbed.wait_added(backend, [keyboard, mouse])
    hardware.play(testbed, {keyboard: devices.key(0, devices.CHAR_KEYS["a"], 1),
                            mouse: devices.key(0, devices.BTN_LEFT, 1)})
    held = [(devices.CHAR_KEYS["a"], 1), (devices.BTN_LEFT, 1)]
    assert sorted(codes(backend.read_records(2))) == sorted(held)

    # B comes to the front: one release for each key and button held, at once.
    logind.activate(B)
    assert sorted(codes(backend.read_records(2))) == sorted(
        (code, 0) for code, _ in held)
    testbed.wait_closed(backend, [keyboard, mouse])
    type_on(testbed, keyboard, "secret")  # B's password
    hardware.play(testbed, {mouse: devices.clicks([devices.BTN_RIGHT], 0)})
    # A moment with nobody in front, as during a switch, changes nothing.
    logind.activate(None)

    # A is back: the first record is a key typed after the return, not one
    # typed while B was in front.
    logind.activate(A)
    testbed.wait_added(backend, [keyboard, mouse])
    type_on(testbed, keyboard, "ok")
    assert codes(backend.read_records(4)) == typed_codes("ok")
    assert backend.stop() == []
    assert backend.wait() == 0


def test_a_device_plugged_in_while_away_is_reported_once_back(testbed, start_backend, logind):
    logind.started_from(A)
    keyboard = testbed.add(devices.keyboard(0))
    backend = start_backend()
    testbed.wait_added(backend, [keyboard])
    logind.activate(B)
    testbed.wait_closed(backend, [keyboard])
    later = testbed.plug(devices.keyboard(2))
    type_on(testbed, later, "x")
    logind.activate(A)
    testbed.wait_added(backend, [keyboard, later])
    type_on(testbed, later, "y")
    type_on(testbed, keyboard, "z")
    assert codes(backend.read_records(4)) == typed_codes("y") + typed_codes("z")
    assert backend.stop() == []


@pytest.mark.parametrize("then", ["comes-to-the-front", "is-stopped"])
def test_a_session_in_the_background_at_start_reports_nothing(testbed, start_backend, logind,
                                                              then):
    logind.started_from(A)
    logind.activate(B)
    keyboard = testbed.add(devices.keyboard(0))
    backend = start_backend()
    # Its devices were opened (the start-up check passed), then closed.
    testbed.wait_closed(backend, [keyboard])
    assert backend.stderr == ""
    type_on(testbed, keyboard, "secret")
    if then == "is-stopped":
        assert backend.stop() == []
        assert backend.wait() == 0
        return
    logind.activate(A)
    testbed.wait_added(backend, [keyboard])
    type_on(testbed, keyboard, "ok")
    assert codes(backend.read_records(4)) == typed_codes("ok")
    assert backend.stop() == []


# Where no session can be found the backend watches nothing and reports
# everything, as it did before it followed sessions.
@pytest.mark.parametrize("state", ["no-logind", "parent-in-no-session", "user-without-display"])
def test_without_a_session_everything_is_reported(testbed, start_backend, state):
    seat = None
    if state != "no-logind":
        seat = Logind(testbed)
        seat.add(Session(A, UID_A, kind="tty"))
        seat.add(Session(B, UID_B))
        seat.activate(B)
        if state == "parent-in-no-session":
            seat.started_from(None)
        else:  # an application of a user whose only session is a text console
            seat.started_by_app(UID_A)
    keyboard = testbed.add(devices.keyboard(0))
    backend = start_backend()
    testbed.wait_added(backend, [keyboard])
    type_on(testbed, keyboard, "ab")
    assert codes(backend.read_records(4)) == typed_codes("ab")
    if seat is not None:
        seat.activate(A)
        seat.activate(None)
        type_on(testbed, keyboard, "cd")
        assert codes(backend.read_records(4)) == typed_codes("cd")
    assert backend.stop() == []


@pytest.mark.parametrize("front", [True, False], ids=["in-front", "in-the-background"])
def test_the_watch_costs_nothing_while_idle(testbed, start_backend, logind, front):
    logind.started_from(A)
    keyboard = testbed.add(devices.keyboard(0))
    backend = start_backend()
    testbed.wait_added(backend, [keyboard])
    if not front:
        logind.activate(B)
        testbed.wait_closed(backend, [keyboard])
    tasks = process.own_threads(backend.proc.pid)
    before = process.idle_cost(tasks)
    # Nothing wakes it while logind leaves the seat alone: no timer, no poll.
    time.sleep(2)
    after = process.idle_cost(tasks)
    assert backend.running(), backend.stderr
    assert after == before, f"(CPU ticks, voluntary switches) went from {before} to {after}"
    assert backend.stop() == []
