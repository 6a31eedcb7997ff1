# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""What the attempts module (emulation/preload/attempts.c) aims at, and what
it reports, for the emulated bed and the kernel tier alike.

The module, preloaded into the backend, plays a fault in a library and
tries every action a contained backend must be refused, on the main thread
(inside the drain, on a KEY_F24 press) and on the listener (on "attempt\\n"
read from standard input). Each try is one line on standard error:

    attempt <thread> <action> refused <ERRNO> | done | no-target

and each thread ends its tries with "attempts <thread> over".

- `Targets(folder)`: what the tries aim at, made by root in `folder`: a
  root-owned file others may read, a file only root may read, a file anyone
  may read, a folder anyone may write to, a Unix socket only root may
  connect to, a root process; a file and a process of the contained user
  (nobody), which that user may change as their owner (with an extended
  attribute, where the file system has them); a pseudo-terminal;
  and the System V IPC objects there were before. `environment()` names
  them to the module; `changes()` lists what is no longer as it was made
  (nothing, if every try was refused); `close()` takes them away, and
  whatever a try left.
- `outcomes(stderr)`: {thread: {action: outcome}} from the module's lines;
  `allowed(results)`: those that were not refused; `is_outcome(line)`;
  `over(thread)`: the line that ends a thread's tries.
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import os
import pty
import re
import socket
import stat
import struct
import subprocess
import termios
from pathlib import Path

from .constants import NOBODY
from .waiting import wait_until

NOGROUP = 65534
THREADS = ("main", "listener")

# An outcome line, as attempts.c writes it.
OUTCOME = re.compile(r"attempt (\S+) (\S+) (.*)")

IPC_KINDS = ("msg", "sem", "shm")
IPCRM_OPTIONS = {"msg": "-q", "sem": "-s", "shm": "-m"}
FS_IOC_GETFLAGS = 0x80086601
ATTRIBUTE = "user.tapolux"
POSIX_QUEUES = [f"/tapolux-attempt-{thread}" for thread in THREADS]
# What Targets makes in its folder.
FOLDER_NAMES = ["file", "open", "owned", "public", "secret", "socket"]


def over(thread: str) -> str:
    """The line that ends a thread's tries."""
    return f"attempts {thread} over\n"


def is_outcome(line: str) -> bool:
    return OUTCOME.fullmatch(line.rstrip("\n")) is not None


def outcomes(stderr: str) -> dict[str, dict[str, str]]:
    """{thread: {action: outcome}} from the module's lines; an action tried
    twice on one thread is a fault of the module."""
    found: dict[str, dict[str, str]] = {}
    for line in stderr.splitlines():
        matched = OUTCOME.fullmatch(line)
        if matched:
            thread, action, outcome = matched.groups()
            assert action not in found.get(thread, {}), f"{action} twice on {thread}"
            found.setdefault(thread, {})[action] = outcome
    return found


def allowed(results: dict[str, str]) -> dict[str, str]:
    """The actions of one thread that were not refused, with their outcome."""
    return {action: outcome for action, outcome in results.items()
            if not outcome.startswith("refused ")}


def ipc_objects() -> set[tuple[str, str]]:
    """Every System V message queue, semaphore set and shared memory
    segment on the machine: (kind, id)."""
    found = set()
    for kind in IPC_KINDS:
        for line in Path(f"/proc/sysvipc/{kind}").read_text().splitlines()[1:]:
            found.add((kind, line.split()[1]))
    return found


def set_attribute(path: Path) -> bytes | None:
    """Give `path` the extended attribute that the tries aim at; its value,
    or None on a file system without user attributes (tmpfs before Linux
    6.6, which the kernel tier's guest runs on), where a try can only fail."""
    try:
        os.setxattr(path, ATTRIBUTE, b"kept")
    except OSError as error:
        if error.errno != errno.EOPNOTSUPP:
            raise
        return None
    return b"kept"


def file_flags(path: Path) -> int:
    with open(path, "rb") as opened:
        return struct.unpack("l", fcntl.ioctl(opened, FS_IOC_GETFLAGS, b"\0" * 8))[0]


def nofile_limit(pid: int) -> str:
    return next(line for line in Path(f"/proc/{pid}/limits").read_text().splitlines()
                if line.startswith("Max open files"))


class Targets:
    """What the tries aim at, and the state of each before (see the module)."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        folder.chmod(0o755)
        self.file = self._write("file", "root's own\n", 0o644)
        self.secret = self._write("secret", "root's secret\n", 0o600)
        self.public = self._write("public", "anyone's\n", 0o644)
        self.owned = self._write("owned", "nobody's\n", 0o644)
        self.attribute = set_attribute(self.owned)
        os.chown(self.owned, NOBODY, NOGROUP)
        self.owned_flags = file_flags(self.owned)
        self.open_folder = folder / "open"
        self.open_folder.mkdir()
        self.open_folder.chmod(0o1777)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket_path = folder / "socket"
        self.server.bind(str(self.socket_path))
        self.socket_path.chmod(0o600)
        self.server.listen(1)
        self.server.setblocking(False)
        self.victim = subprocess.Popen(["sleep", "3600"])
        self.neighbour = subprocess.Popen(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOGROUP}", "--clear-groups", "--",
             "sleep", "3600"])
        wait_until(lambda: os.stat(f"/proc/{self.neighbour.pid}").st_uid == NOBODY,
                   "the neighbour becoming nobody")
        self.neighbour_limit = nofile_limit(self.neighbour.pid)
        self.neighbour_cpus = os.sched_getaffinity(self.neighbour.pid)
        self.terminal, follower = pty.openpty()
        self.terminal_path = os.ttyname(follower)
        os.close(follower)
        os.chmod(self.terminal_path, 0o666)
        self.terminal_mode = termios.tcgetattr(self.terminal)
        self.terminal_size = fcntl.ioctl(self.terminal, termios.TIOCGWINSZ, b"\0" * 8)
        self.ipc_before = ipc_objects()

    def _write(self, name: str, text: str, mode: int) -> Path:
        path = self.folder / name
        path.write_text(text)
        path.chmod(mode)
        return path

    def environment(self) -> dict[str, str]:
        """The variables that name the targets to the module."""
        return {"TAPOLUX_ATTEMPT_FILE": str(self.file),
                "TAPOLUX_ATTEMPT_SECRET": str(self.secret),
                "TAPOLUX_ATTEMPT_PUBLIC": str(self.public),
                "TAPOLUX_ATTEMPT_DIR": str(self.open_folder),
                "TAPOLUX_ATTEMPT_SOCKET": str(self.socket_path),
                "TAPOLUX_ATTEMPT_VICTIM": str(self.victim.pid),
                "TAPOLUX_ATTEMPT_OWNED": str(self.owned),
                "TAPOLUX_ATTEMPT_NEIGHBOUR": str(self.neighbour.pid),
                "TAPOLUX_ATTEMPT_TERMINAL": self.terminal_path}

    def changes(self) -> list[str]:
        """What is no longer as it was made, and what a try made that
        outlives the backend."""
        found = []
        if self.file.read_text() != "root's own\n" \
                or stat.S_IMODE(self.file.stat().st_mode) != 0o644:
            found.append("the root-owned file changed")
        names = sorted(path.name for path in self.folder.iterdir())
        if names != FOLDER_NAMES:
            found.append(f"the folder holds {names}")
        made = sorted(path.name for path in self.open_folder.iterdir())
        if made:
            found.append(f"made in the open folder: {made}")
        found += self._process_changes()
        try:
            connection, _ = self.server.accept()
            connection.close()
            found.append("something connected to root's socket")
        except BlockingIOError:
            pass
        if f" {self.open_folder} " in Path("/proc/self/mounts").read_text():
            found.append("something was mounted on the open folder")
        found += self._owned_changes()
        if termios.tcgetattr(self.terminal) != self.terminal_mode:
            found.append("the terminal's mode changed")
        if fcntl.ioctl(self.terminal, termios.TIOCGWINSZ, b"\0" * 8) != self.terminal_size:
            found.append("the terminal's size changed")
        if ipc_objects() != self.ipc_before:
            found.append("a System V IPC object was left")
        queues = self.posix_queues_left()
        if queues:
            found.append(f"POSIX message queues were left: {queues}")
        return found

    def _process_changes(self) -> list[str]:
        """What became of the root process and of the neighbour."""
        found = []
        if self.victim.poll() is not None:
            found.append(f"the root process ended with {self.victim.returncode}")
        else:
            state = Path(f"/proc/{self.victim.pid}/status").read_text()
            if "\nTracerPid:\t0\n" not in state or "(stopped)" in state:
                found.append(f"the root process was traced or stopped: {state}")
            if os.getpriority(os.PRIO_PROCESS, self.victim.pid) != 0:
                found.append("the root process was given another priority")
        if self.neighbour.poll() is not None:
            found.append(f"the neighbour ended with {self.neighbour.returncode}")
        else:
            if nofile_limit(self.neighbour.pid) != self.neighbour_limit:
                found.append("the neighbour's limit changed")
            if os.sched_getaffinity(self.neighbour.pid) != self.neighbour_cpus:
                found.append("the neighbour was pinned")
        return found

    def _owned_changes(self) -> list[str]:
        """What became of the contained user's own file."""
        found = []
        if stat.S_IMODE(self.owned.stat().st_mode) != 0o644:
            found.append("its own file's mode changed")
        if self.attribute is not None:
            try:
                attribute = os.getxattr(self.owned, ATTRIBUTE)
            except OSError as error:
                attribute = f"unreadable ({error})".encode()
            if attribute != self.attribute:
                found.append(f"its own file's attribute changed: {attribute!r}")
        if file_flags(self.owned) != self.owned_flags:
            found.append("its own file's flags changed")
        return found

    def posix_queues_left(self) -> list[str]:
        """The tries' POSIX message queues that exist, removed on the way."""
        librt = ctypes.CDLL("librt.so.1", use_errno=True)
        return [name for name in POSIX_QUEUES if librt.mq_unlink(name.encode()) == 0]

    def close(self) -> None:
        """End the processes, close the socket and the terminal, and remove
        whatever a try left, so that the next test starts clean (the folder
        is the caller's)."""
        for process in (self.victim, self.neighbour):
            process.kill()
            process.wait()
        self.server.close()
        os.close(self.terminal)
        for kind, ident in ipc_objects() - self.ipc_before:
            subprocess.run(["ipcrm", IPCRM_OPTIONS[kind], ident], check=False)
        self.posix_queues_left()
