# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Nothing leaks over a whole run: start-up, records, a device plugged in
later, the stop command and the release of both contexts.

LeakSanitizer cannot look: it stops the world with ptrace at exit, which the
contained backend refuses itself. valgrind's leak check runs inside the
process and needs no ptrace. valgrind knows neither Landlock nor the seccomp
call, so under it those two layers are left out (the backend takes that for
a kernel without them); the identity switch still happens."""

import shutil

import pytest

from emulation import START_US, devices, key_changes
from emulation.logind import Logind, Session
from emulation.records import changes_of

pytestmark = pytest.mark.leaks

# Any definite leak or invalid access fails the run with this status. Values
# that the libraries hand the kernel half-initialised (libudev's netlink
# messages) are theirs, not ours, and left out.
VALGRIND_FAILED = 99
VALGRIND = ["valgrind", "--quiet", "--vgdb=no", "--leak-check=full",
            "--errors-for-leak-kinds=definite", "--undef-value-errors=no",
            f"--error-exitcode={VALGRIND_FAILED}"]


@pytest.mark.parametrize("session", [False, True], ids=["everything", "following-a-session"])
def test_a_whole_run_leaks_nothing(testbed, start_backend, session):
    """With a session followed, the run also leaves the front and comes
    back: every device closed, the seat and a new monitor opened again."""
    if not shutil.which("valgrind"):
        pytest.skip("valgrind not found (apt-get install valgrind)")
    seat = None
    if session:
        seat = Logind(testbed)
        seat.add(Session("2", 1000))
        seat.add(Session("3", 1001, kind="tty"))
        seat.activate("2")
        seat.started_from("2")
    typed = devices.typed("ab", START_US)
    keyboard = testbed.add(devices.keyboard(0), typed)
    backend = start_backend(under=VALGRIND)
    assert changes_of(backend.read_records(4, timeout=120)) == key_changes(typed)
    if seat is not None:
        seat.activate("3")
        testbed.wait_closed(backend, [keyboard], timeout=120)
        seat.activate("2")
        testbed.wait_added(backend, [keyboard], timeout=120)
    clicks = devices.clicks([devices.BTN_LEFT], START_US)
    testbed.plug(devices.mouse(1), clicks)
    assert changes_of(backend.read_records(2, timeout=120)) == key_changes(clicks)
    backend.send(b"stop\n")
    status = backend.wait(timeout=120)
    assert status == 0, f"exit status {status}, stderr:\n{backend.stderr}"
    assert "definitely lost" not in backend.stderr, backend.stderr
