# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Host side: what the cases of every guest play on a running backend and
read back from it, written once for the amd64 and the arm64 guests.

- `use_present(machine, nodes, events, backend, present)`: a press and a
  release on each device of `present` ((kind, which, qcode, name, code):
  a keyboard's QMP key or a pointer's button), each change waited for on
  the second reader `events`; the backend must write exactly their records.
- `read_trace(machine, backend, path)`: the whole strace log `path` in the
  guest, once strace has written the backend's end (with or without -n,
  which puts the call's number in that line); on a time-out, the log's end
  and the guest's processes in the failure.
"""

from __future__ import annotations

from typing import Iterable

from ..records import record
from ..waiting import wait_until
from .evdev import time_stamp_of
from .guest_process import GuestProcess
from .machine import Machine, NodeReader
from .plugging import change

# The line strace writes for a traced process that has ended, once it has
# written everything else; with -D it runs beside the backend, not as its
# parent, so the backend's end comes before that line does.
EXITED = r" +(\[ *[0-9]+\] )?\+\+\+ exited with "


def use_present(machine: Machine, nodes: dict, events: NodeReader, backend: GuestProcess,
                present: Iterable[tuple[str, str, str, str, int]]) -> None:
    """A key or button on each of `present`'s devices: exactly its records."""
    for kind, which, qcode, name, code in present:
        node = nodes[(kind, which)]
        expected = []
        for down in (True, False):
            if kind == "keyboard":
                send = machine.press if down else machine.release
                event = change(events, node, code, down, lambda: send(qcode, which))
            else:
                event = change(events, node, code, down,
                               lambda: machine.button(qcode, down, which))
            expected.append(record(time_stamp_of(event), name, code, int(down),
                                   "KEYBOARD_KEY" if kind == "keyboard" else "POINTER_BUTTON"))
        assert backend.read_records(2) == expected, f"{qcode} on the {which} {kind}"


def read_trace(machine: Machine, backend: GuestProcess, path: str) -> str:
    """The whole trace, once strace has written the backend's end."""
    ended = f"^{backend.pid}{EXITED}"
    try:
        wait_until(lambda: machine.run(["grep", "-qE", ended, path],
                                       check=False).returncode == 0,
                   f"strace writing the end of {backend.pid} into {path}", timeout=120)
    except AssertionError as error:
        tail = machine.run(["tail", "-n", "30", path], check=False).stdout.decode()
        tracers = machine.run(["ps", "-eo", "pid,ppid,stat,args"], check=False).stdout.decode()
        raise AssertionError(f"{error}\nthe trace ends:\n{tail}\nprocesses:\n{tracers}")
    return machine.run(["cat", path]).stdout.decode(errors="replace")
