# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""What /proc shows of a running process: its open files, its threads, and
whether it sleeps waiting for input.

Each function is one look at a process that goes on running: by the time
the answer is used it may have changed. A check built from two looks must
look at the process (has it ended?) before it looks at what the process
changes, since once it has ended nothing of it changes any more.
"""

from __future__ import annotations

import os
import subprocess

# System calls a program sleeps in while it waits for input, by the numbers
# of its ABI (/proc/<pid>/syscall gives the number the process called):
# {(ELF class, ELF machine): numbers}.
WAITING_SYSCALLS_BY_ABI = {
    # x86-64: poll, select, epoll_wait, pselect6, ppoll, epoll_pwait, epoll_pwait2.
    (2, 62): frozenset({7, 23, 232, 270, 271, 281, 441}),
    # i386, through a 64-bit kernel's 32-bit entry too: poll, _newselect,
    # epoll_wait, pselect6, ppoll, epoll_pwait, pselect6_time64,
    # ppoll_time64, epoll_pwait2.
    (1, 3): frozenset({168, 142, 256, 308, 309, 319, 413, 414, 441}),
    # aarch64 has no poll, select or epoll_wait: pselect6, ppoll,
    # epoll_pwait, epoll_pwait2.
    (2, 183): frozenset({72, 73, 22, 441}),
    # 32-bit ARM (EABI), through an arm64 kernel's AArch32 entry too: poll,
    # _newselect, epoll_wait, pselect6, ppoll, epoll_pwait,
    # pselect6_time64, ppoll_time64, epoll_pwait2.
    (1, 40): frozenset({168, 142, 252, 335, 336, 346, 413, 414, 441}),
}
# This machine's own: what a process whose executable cannot be read runs.
WAITING_SYSCALLS = WAITING_SYSCALLS_BY_ABI[(2, 62)]


def waiting_syscalls(pid: int) -> frozenset[int]:
    """The poll-like calls of the ABI of process `pid`, told by its
    executable's ELF header (class and machine)."""
    try:
        with open(f"/proc/{pid}/exe", "rb") as executable:
            header = executable.read(20)
    except OSError:
        return WAITING_SYSCALLS
    if len(header) < 20 or header[:4] != b"\x7fELF":
        return WAITING_SYSCALLS
    abi = (header[4], int.from_bytes(header[18:20], "little"))
    return WAITING_SYSCALLS_BY_ABI.get(abi, WAITING_SYSCALLS)


def open_files(pid: int) -> set[str]:
    """What the open descriptors of process `pid` point to; empty once it
    has ended."""
    fd_dir = f"/proc/{pid}/fd"
    targets = set()
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return targets  # ended
    for fd in names:
        try:
            targets.add(os.readlink(f"{fd_dir}/{fd}"))
        except OSError:
            pass  # closed while we looked
    return targets


def threads(pid: int) -> list[int]:
    """The thread ids of process `pid`; empty once it has ended."""
    try:
        return sorted(int(tid) for tid in os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return []


def waiting_in_poll(pid: int, tid: int | None = None) -> bool:
    """Whether thread `tid` of process `pid` (its main thread by default)
    sleeps in a poll-like call of its ABI (WAITING_SYSCALLS_BY_ABI) at this
    moment."""
    path = f"/proc/{pid}/syscall" if tid is None else f"/proc/{pid}/task/{tid}/syscall"
    try:
        with open(path) as f:
            first = f.read().split()[0]
    except (OSError, IndexError):
        return False
    return first.isdigit() and int(first) in waiting_syscalls(pid)


class Looks:
    """The looks above at a process a class holds as `proc`: what the test
    bed needs of a program reading its devices (testbed.Reader, with the
    class's own `stderr`)."""

    proc: subprocess.Popen

    def running(self) -> bool:
        """Whether it has not ended yet."""
        return self.proc.poll() is None

    def open_files(self) -> set[str]:
        """What its open descriptors point to."""
        return open_files(self.proc.pid)

    def waiting_in_poll(self) -> bool:
        """Whether its main thread sleeps in its wait for input."""
        return waiting_in_poll(self.proc.pid)


# A capability set with nothing in it, as /proc/<pid>/status shows it.
NO_CAPABILITIES = "0000000000000000"


def contained_status(uid: int, gid: int, groups: str,
                     bounding: str | None = NO_CAPABILITIES) -> dict[str, str]:
    """The fields of /proc/<pid>/task/<tid>/status that a contained
    backend's every thread shows: the user and group it runs as (real,
    effective, saved and file-system ids alike), its supplementary `groups`
    as the file writes them, no capability in any set, no_new_privs and a
    seccomp filter. The bounding set is left out where `bounding` is None:
    a backend started without root cannot shrink it."""
    expected = {
        "Uid": "\t".join([str(uid)] * 4), "Gid": "\t".join([str(gid)] * 4),
        "Groups": groups, "CapInh": NO_CAPABILITIES, "CapPrm": NO_CAPABILITIES,
        "CapEff": NO_CAPABILITIES, "CapAmb": NO_CAPABILITIES, "NoNewPrivs": "1",
        "Seccomp": "2"}
    if bounding is not None:
        expected["CapBnd"] = bounding
    return expected


def contained_fields(status: dict[str, str], expected: dict[str, str]) -> dict[str, str]:
    """The fields of a thread's `status` that `expected` names, to compare."""
    return {name: status.get(name, "") for name in expected}
