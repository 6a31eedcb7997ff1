# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Guest side: what builds up behind a reader that stalls, looked at beside
the typist's keyboard, for the host to call through the agent
(Machine.call("emulation.kernel.backlog:...")).

- The size of a process's pipe: a smaller pipe fills after fewer records.
- A second reader of an evdev node that reads nothing until asked, as the
  stalled backend does: its own buffer in the kernel overflows the same way,
  and it sees the SYN_DROPPED that the backend's libinput sees.
"""

from __future__ import annotations

import fcntl
import itertools
import os

from .evdev import INPUT_EVENT

F_SETPIPE_SZ, F_GETPIPE_SZ = 1031, 1032
EV_SYN, EV_KEY = 0, 1
SYN_DROPPED = 3


def set_pipe_size(pid: int, fd: int, size: int) -> int:
    """Give the pipe on descriptor `fd` of process `pid` room for `size`
    bytes (the kernel rounds up to whole pages); returns the size it took.
    The pipe is reached through /proc, as a reader that reads nothing and
    leaves at once, so the process's own ends do not change."""
    pipe = os.open(f"/proc/{pid}/fd/{fd}", os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        fcntl.fcntl(pipe, F_SETPIPE_SZ, size)
        return fcntl.fcntl(pipe, F_GETPIPE_SZ)
    finally:
        os.close(pipe)


UNREAD: dict[int, int] = {}
NUMBERS = itertools.count(1)


def open_unread(node: str) -> int:
    """Open `node` and read nothing from it until read_unread(); returns the
    reader's number."""
    number = next(NUMBERS)
    UNREAD[number] = os.open(node, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    return number


def read_unread(number: int) -> dict:
    """Read everything reader `number` kept, and close it: {"dropped": the
    SYN_DROPPED events, "keys": the EV_KEY events as [code, value]}."""
    fd = UNREAD.pop(number)
    data = bytearray()
    try:
        while True:
            try:
                chunk = os.read(fd, INPUT_EVENT.size * 256)
            except BlockingIOError:
                break
            if not chunk:
                break
            data += chunk
    finally:
        os.close(fd)
    dropped, keys = 0, []
    for offset in range(0, len(data), INPUT_EVENT.size):
        _, _, kind, code, value = INPUT_EVENT.unpack_from(data, offset)
        if kind == EV_SYN and code == SYN_DROPPED:
            dropped += 1
        elif kind == EV_KEY:
            keys.append([code, value])
    return {"dropped": dropped, "keys": keys}
