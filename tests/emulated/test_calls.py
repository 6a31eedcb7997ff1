# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Every system call a contained backend makes over a whole session, seen by
strace: none may be refused by the filter but the few it is known to
refuse, each for its reason.

A session: keys and buttons on the devices present at start-up; a keyboard,
a mouse, a touchscreen and a pen tablet plugged in, used and unplugged; then
the end, by the stop command, by the end of standard input and a signal, or
by the reader going away. A library that comes to need a call the filter
does not allow fails here, with the call's name, rather than leaving a
device unreported on some machine."""

from __future__ import annotations

import os
import shutil
import tempfile
from pathlib import Path
from typing import Iterator

import pytest

from emulation import INPUT_GROUP, START_US, devices, hardware, key_changes, wait_until
from emulation.records import changes_of
from emulation.trace import session_calls, summary, unexpected_refusals

STARTS = {
    "root": dict(),
    "input-group-member": dict(as_nobody=True, groups=[INPUT_GROUP]),
}


def codes(changes: list[tuple[int, int, int]]) -> list[tuple[int, int]]:
    return [(code, state) for code, state, _ in changes]


def play_session(testbed, backend, keyboard: devices.Device) -> None:
    """Each kind of device plugged in, used and unplugged, then a key on the
    keyboard present from the start."""
    later = []
    for device, events in [
        (devices.keyboard(2), devices.typed("xy", START_US)),
        (devices.mouse(3), devices.clicks([devices.BTN_RIGHT], START_US)),
    ]:
        testbed.plug(device, events)
        assert changes_of(backend.read_records(len(key_changes(events)))) == key_changes(events)
        later.append(device)
    # A touchscreen and a tablet write no record: the node held open shows
    # that each was added, the key after them that nothing went wrong.
    for device in (hardware.touchscreen(4), hardware.pen_tablet(5)):
        testbed.plug(device)
        target = testbed.node_target(device)
        wait_until(lambda: target in backend.open_files() or not backend.running(),
                   f"{device.devnode} being opened")
        later.append(device)
    for device in later:
        testbed.unplug(device)
    typed = devices.typed("z", 0)
    hardware.play(testbed, {keyboard: typed})
    assert codes(changes_of(backend.read_records(2))) == codes(key_changes(typed))


def end_session(backend, how: str) -> None:
    """Ends the session the way a frontend may."""
    if how == "stop":
        assert backend.stop() == []
    elif how == "end-of-input":
        backend.close_stdin()
        assert backend.terminate() == []
    else:
        backend.close_stdout()
        backend.wait()


@pytest.fixture
def strace() -> str:
    found = shutil.which("strace")
    if not found:
        pytest.skip("strace not found (apt-get install strace)")
    if os.geteuid() != 0:
        pytest.skip("starting the backend as root or as another user needs root")
    return found


@pytest.fixture
def trace_file() -> Iterator[Path]:
    """Where strace writes, which it may do as the backend's user."""
    folder = Path(tempfile.mkdtemp(prefix="tapolux-trace-"))
    folder.chmod(0o777)
    yield folder / "trace"
    shutil.rmtree(folder)


@pytest.mark.parametrize("ending", ["stop", "end-of-input", "reader-gone"])
@pytest.mark.parametrize("how", STARTS)
def test_a_whole_session_needs_no_refused_call(testbed, start_backend, strace, trace_file,
                                               how, ending):
    keyboard = testbed.add(devices.keyboard(0), devices.typed("ab", START_US))
    clicks = devices.clicks([devices.BTN_LEFT], START_US)
    testbed.add(devices.mouse(1), clicks)
    # -D: strace runs beside the backend, which keeps its process id, so the
    # test bed sees the backend itself open its nodes. -n and -X verbose: the
    # calls' numbers and the arguments' values, for the session's calls.
    backend = start_backend(under=[strace, "-D", "-f", "-qq", "-n", "-X", "verbose",
                                   "-o", str(trace_file)],
                            **STARTS[how])
    records = backend.read_records(len(key_changes(devices.typed("ab", START_US) + clicks)))
    assert sorted(codes(changes_of(records))) == sorted(
        codes(key_changes(devices.typed("ab", START_US) + clicks)))
    play_session(testbed, backend, keyboard)
    end_session(backend, ending)
    trace = trace_file.read_text()
    seen, refusals = summary(trace)
    assert seen, f"no call after the filter in the trace:\n{trace[-3000:]}"
    unexpected = unexpected_refusals(refusals)
    assert unexpected == {}, f"refused: {dict(refusals)}; seen: {dict(seen)}"
    # The session's calls, for the filter test's data of this architecture
    # (tests/unit/data/session-calls), where the environment asks for them.
    keep = os.environ.get("TAPOLUX_SESSION_CALLS_DIR")
    if keep:
        (Path(keep) / f"{os.uname().machine}-{how}-{ending}.txt").write_text(
            session_calls(trace, os.uname().machine))
