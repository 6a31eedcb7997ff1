# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Host side: a frontend that stops reading the backend's standard output
while a keyboard in the guest types, then reads again; what reached it, and
how long the backend took to catch up. Shared by the kernel tier's stall
test and scripts/measure-stall.

The keyboard is the typist's uinput keyboard (typist.py, in the guest); the
stall is the agent's: its reader of the backend's stdout stops, so the pipe
fills and the backend blocks in its write, as behind a frontend that is
busy elsewhere. backlog.py gives the pipe a chosen size and keeps a second
reader of the keyboard's node that reads nothing during the stall, to show
what the kernel dropped.
"""

from __future__ import annotations

import dataclasses
import itertools
from typing import Iterable, Sequence

from .guest_process import GuestProcess
from .machine import Machine
from ..records import parse_records

TYPIST = "emulation.kernel.typist"
BACKLOG = "emulation.kernel.backlog"

# Key codes the typist's keyboard has (typist.KEYS), by kernel name.
KEY_ESC, KEY_LEFTSHIFT = 1, 42
LETTERS = [*range(16, 26), *range(30, 39), *range(44, 51)]

# A fast typist: ten keys a second, each held for half of its tenth.
PACE = 0.05

# The key that marks the end of a stall's records: typed once the backend
# has caught up, its release is the last record the stall can be behind.
SENTINEL_RELEASE = r'"key_code": 1, "state_name": "RELEASED"[^\n]*\n'


def taps(codes: Iterable[int]) -> list[list[int]]:
    """A press and a release of each key in turn, as [code, value] changes."""
    return [[code, value] for code in codes for value in (1, 0)]


def letters(count: int) -> list[int]:
    """`count` letters, the keyboard's letter rows over and over."""
    return list(itertools.islice(itertools.cycle(LETTERS), count))


class Typist:
    """The host's handle on one uinput keyboard in the guest."""

    def __init__(self, machine: Machine, name: str = "Tapolux Typist") -> None:
        self.machine = machine
        made = machine.call(f"{TYPIST}:create", name, 60.0, wait=60.0)
        self.number: int = made["number"]
        self.node: str = made["node"]

    def play(self, changes: Sequence[Sequence[int]], interval: float = 0.0) -> dict:
        """typist.play: the changes, `interval` s apart; {"start", "end"}."""
        return self.machine.call(f"{TYPIST}:play", self.number, [list(c) for c in changes],
                                 interval, wait=len(changes) * interval)

    def close(self) -> None:
        self.machine.call(f"{TYPIST}:destroy", self.number)


@dataclasses.dataclass
class Stall:
    """What a stall of the reader left."""

    # The changes typed while the reader was away.
    typed: list[list[int]]
    # The records that came from the stall's start to the sentinel's press
    # (left out), each checked as a whole record.
    records: list[dict]
    # How long the typing took in the guest, and how long after the reader
    # came back the last of `records` reached it.
    typing_seconds: float
    recovery_seconds: float
    # SYN_DROPPED events that a second reader of the keyboard's node, which
    # read nothing during the stall, found in its own buffer.
    dropped: int

    def keys_typed(self) -> int:
        return sum(1 for _, value in self.typed if value == 1)

    def keys_reported(self) -> int:
        return sum(1 for record in self.records if record["state_code"] == 1)


def set_pipe_size(machine: Machine, backend: GuestProcess, size: int) -> int:
    """Give the backend's stdout pipe room for `size` bytes; the size taken."""
    return machine.call(f"{BACKLOG}:set_pipe_size", backend.pid, 1, size)


def stall_while(machine: Machine, backend: GuestProcess, typist: Typist,
                changes: Sequence[Sequence[int]], interval: float = 0.0,
                timeout: float = 120.0) -> Stall:
    """Stop reading `backend`'s output, play `changes` on `typist`, read again;
    then, once the backend sleeps in its wait for input again, type the
    sentinel and take everything up to its release. Every record the backend
    wrote before must have been read already."""
    leftover = backend.unread()
    assert not leftover, f"records not read before the stall: {leftover!r}"
    unread = machine.call(f"{BACKLOG}:open_unread", typist.node)
    stalled_at = machine.request("stall", handle=backend.handle, stalled=True)
    played = typist.play(changes, interval)
    resumed_at = machine.request("stall", handle=backend.handle, stalled=False)
    machine.wait_ready(backend, [typist.node], timeout)
    seen = machine.call(f"{BACKLOG}:read_unread", unread)
    typist.play(taps([KEY_ESC]))
    lines = backend.read_bytes(pattern=SENTINEL_RELEASE, timeout=timeout) \
        .decode().splitlines(keepends=True)
    records = parse_records(lines)
    sentinel = next(index for index, record in enumerate(records)
                    if record["key_code"] == KEY_ESC)
    assert [(r["key_code"], r["state_code"]) for r in records[sentinel:]] == \
        [(KEY_ESC, 1), (KEY_ESC, 0)], f"the sentinel's records: {records[sentinel:]}"
    arrivals = machine.request("arrivals", handle=backend.handle)
    start = max((length for when, length in arrivals if when <= stalled_at), default=0)
    end = start + sum(len(line.encode()) for line in lines[:sentinel])
    caught_up = next(when for when, length in arrivals if length >= end) \
        if end > start else resumed_at
    return Stall(typed=[list(change) for change in changes], records=records[:sentinel],
                 typing_seconds=played["end"] - played["start"],
                 recovery_seconds=max(caught_up - resumed_at, 0.0), dropped=seen["dropped"])


def check_keys(records: Sequence[dict], pressed: Iterable[int] = ()) -> None:
    """What a frontend relies on after a stall: time stamps never go back, and
    each key's records alternate PRESSED, RELEASED, from the keys `pressed`
    at the start, and leave no key pressed at the end."""
    down = set(pressed)
    previous = None
    for index, record in enumerate(records):
        stamp = record["time_stamp"]
        assert previous is None or stamp >= previous, \
            f"record {index} goes back in time: {records[max(index - 2, 0):index + 1]}"
        previous = stamp
        code, state = record["key_code"], record["state_code"]
        assert (state == 1) == (code not in down), \
            f"record {index} repeats the state of {record['key_name']}: " \
            f"{records[max(index - 4, 0):index + 1]}"
        (down.add if state == 1 else down.discard)(code)
    assert not down, f"keys left pressed: {sorted(down)}; last records: {records[-6:]}"
