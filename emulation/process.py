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

import glob
import os
import subprocess

from .waiting import wait_until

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


# --- what an idle process costs -------------------------------------------------

def runtime_ranges(pid: int) -> list[range]:
    """The addresses where a sanitizer's runtime library (libtsan, libasan,
    liblsan, libubsan) is mapped into process `pid`; none in a plain build."""
    ranges = []
    with open(f"/proc/{pid}/maps") as maps:
        for entry in maps:
            fields = entry.split()
            if len(fields) >= 6 and os.path.basename(fields[5]).startswith(
                    ("libtsan", "libasan", "liblsan", "libubsan")):
                start, end = (int(x, 16) for x in fields[0].split("-"))
                ranges.append(range(start, end))
    return ranges


def blocked_at(task: str) -> int | None:
    """The program counter of thread `task` (/proc/<pid>/task/<tid>) while
    it sleeps in a system call, or None if it is not in one at this moment
    (running, or stopped elsewhere)."""
    try:
        with open(f"{task}/syscall") as syscall:
            state = syscall.read().split()
    except OSError:
        return None  # gone
    # Blocked: the call's number, its six arguments, stack pointer, program counter.
    return int(state[-1], 16) if len(state) == 9 else None


def own_threads(pid: int) -> list[str]:
    """The backend's own threads (/proc/<pid>/task/<tid>), without a
    sanitizer runtime's, told apart once every thread sleeps in a system call.

    ThreadSanitizer starts a background thread of its own that wakes ten
    times a second; in an instrumented build it would spoil the count of an
    idle backend's wake-ups, so it is left out. It is told by where it waits:
    the runtime's thread sleeps in a system call made by the runtime library
    itself, so its program counter lies in one of the runtime's ranges. The
    backend's own threads wait in poll and read through the C library, even
    where the runtime intercepts those calls, so their program counter lies
    in libc. A thread caught awake cannot be told apart, so the threads are
    sorted only at a moment when all of them sleep, and the caller measures
    the same threads from then on, whatever they do later.
    """
    runtime = runtime_ranges(pid)
    asleep: dict[str, int] = {}

    def all_asleep() -> bool:
        asleep.clear()
        for task in glob.glob(f"/proc/{pid}/task/*"):
            pc = blocked_at(task)
            if pc is None:
                return False
            asleep[task] = pc
        return bool(asleep)

    wait_until(all_asleep, "a moment when every thread of the idle backend sleeps")
    return [task for task, pc in asleep.items() if not any(pc in where for where in runtime)]


def idle_cost(tasks: list[str]) -> tuple[int, int]:
    """CPU ticks (utime + stime) and voluntary context switches of the
    threads `tasks`, summed."""
    ticks = switches = 0
    for task in tasks:
        with open(f"{task}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)
        with open(f"{task}/status") as status:
            switches += next(int(line.split()[1]) for line in status
                             if line.startswith("voluntary_ctxt_switches:"))
    return ticks, switches
