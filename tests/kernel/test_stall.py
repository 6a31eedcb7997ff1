# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""A frontend that stops reading, on a real kernel: while it is away a uinput
keyboard floods, the backend's stdout pipe fills, the backend blocks in its
write and no longer reads the device, and the kernel drops events from the
overflowing evdev buffer. When the frontend reads again, what it gets must
still be sound: whole records, in time order, each key's presses and
releases alternating, and no key left pressed, since libinput resynchronises
after the drop and makes up the release of a key whose release was lost.

The pipe is shrunk to one page so that it fills after a few records, and the
keys come as fast as they can be written, so the stall is certain to
overflow the kernel's buffer; a second reader of the node that reads nothing
meanwhile shows the drop. How much typing a stall loses at a typist's pace
is measured by scripts/measure-stall, not asserted here.
"""

from __future__ import annotations

from typing import Iterator

import pytest

from emulation.kernel import GuestProcess, Machine
from emulation.kernel.stall import (KEY_LEFTSHIFT, Typist, check_keys, letters, set_pipe_size,
                                    stall_while, taps)

PIPE_SIZE = 4096

# Far more than the pipe, libinput's queue and the kernel's buffer hold.
FLOOD = taps(letters(300))
MIDDLE = len(FLOOD) // 2

# (changes before the stall, read before it; changes during it; changes after it)
CASES = {
    # Only the flood: presses and releases of letters, one key down at a time.
    "flood": ([], FLOOD, []),
    # A shift seen pressed before the stall is released in the middle of the
    # flood; the release is dropped, and libinput must make one up.
    "release lost": ([[KEY_LEFTSHIFT, 1]], FLOOD[:MIDDLE] + [[KEY_LEFTSHIFT, 0]] + FLOOD[MIDDLE:],
                     []),
    # A shift pressed in the middle of the flood is still down when the
    # reader comes back, its press dropped; its release comes after.
    "press lost": ([], FLOOD[:MIDDLE] + [[KEY_LEFTSHIFT, 1]] + FLOOD[MIDDLE:],
                   [[KEY_LEFTSHIFT, 0]]),
}


@pytest.fixture
def typist(machine: Machine) -> Iterator[Typist]:
    """A uinput keyboard in the guest, unplugged after the test (and after
    its backend has stopped: it is made before the backend starts)."""
    keyboard = Typist(machine)
    yield keyboard
    keyboard.close()


@pytest.mark.parametrize("before, during, after", CASES.values(), ids=CASES.keys())
def test_stalled_reader(machine: Machine, typist: Typist, start_backend, before: list,
                        during: list, after: list) -> None:
    backend: GuestProcess = start_backend()
    machine.wait_ready(backend, [typist.node])
    assert set_pipe_size(machine, backend, PIPE_SIZE) == PIPE_SIZE
    typist.play(before)
    earlier = backend.read_records(len(before))
    assert [[r["key_code"], r["state_code"]] for r in earlier] == before

    stall = stall_while(machine, backend, typist, during)
    typist.play(after)
    later = backend.read_records(len(after))
    assert [[r["key_code"], r["state_code"]] for r in later] == after

    assert stall.dropped > 0, "the flood did not overflow the kernel's buffer"
    assert stall.keys_reported() < stall.keys_typed(), \
        f"all {stall.keys_typed()} keys came through a stall that overflowed"
    typed_codes = {code for code, _ in [*before, *during, *after]}
    strays = [r for r in stall.records if r["key_code"] not in typed_codes]
    assert not strays, f"records of keys never typed: {strays}"
    check_keys(earlier + stall.records + later)
    assert backend.stop() == [], "records after the sentinel"
