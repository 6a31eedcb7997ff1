# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Guest side: what the kernel tier's containment cases look at in the guest,
and what the attempts module (emulation/preload/attempts.c) aims at there.
The host calls these functions through the agent
(Machine.call("emulation.kernel.containment:...")); they run as root in the
guest and return JSON.

The targets live in the agent's process: a root-owned folder with a file
others may read, a file only root may read, a file anyone may read, a
folder anyone may write to and a Unix socket only root may connect to, and
a root process. They stay there from make_targets() to remove_targets(), so
that targets_changed() can say afterwards whether any attempt got through.
"""

from __future__ import annotations

import contextlib
import ctypes
import grp
import os
import shutil
import socket
import stat
import subprocess
import tempfile
from pathlib import Path

# The status fields that show what a thread may do.
STATUS_FIELDS = ("Uid", "Gid", "Groups", "CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb",
                 "NoNewPrivs", "Seccomp")

SYS_LANDLOCK_CREATE_RULESET = 444  # the same number on every architecture
LANDLOCK_CREATE_RULESET_VERSION = 1


def thread_statuses(pid: int) -> dict[str, dict[str, str]]:
    """{thread id: {field: value}} of every thread of `pid`, for the fields
    of STATUS_FIELDS as /proc/<pid>/task/<tid>/status has them."""
    statuses = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            text = Path(f"/proc/{pid}/task/{tid}/status").read_text()
            fields = dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)
            statuses[tid] = {name: fields[name].strip() for name in STATUS_FIELDS}
    return statuses


def node_access_modes(pid: int) -> dict[str, int]:
    """{evdev node: O_ACCMODE bits of the flags it was opened with} for each
    descriptor of `pid` on an input node, from /proc/<pid>/fdinfo."""
    modes = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(FileNotFoundError, ProcessLookupError):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("/dev/input/"):
                info = Path(f"/proc/{pid}/fdinfo/{fd}").read_text()
                flags = int(info.split("flags:\t", 1)[1].split()[0], 8)
                modes[target] = flags & os.O_ACCMODE
    return modes


def landlock_abi() -> int:
    """The Landlock ABI version the running kernel reports, or the negated
    errno when it has none."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    version = libc.syscall(ctypes.c_long(SYS_LANDLOCK_CREATE_RULESET), None, ctypes.c_size_t(0),
                           ctypes.c_uint32(LANDLOCK_CREATE_RULESET_VERSION))
    return int(version) if version >= 0 else -ctypes.get_errno()


def security_modules() -> list[str]:
    """The security modules the kernel runs (securityfs's lsm file)."""
    return Path("/sys/kernel/security/lsm").read_text().strip().split(",")


def group_id(name: str) -> int:
    return grp.getgrnam(name).gr_gid


class Targets:
    """What the attempts aim at (see the module), made by root."""

    def __init__(self) -> None:
        self.folder = Path(tempfile.mkdtemp(prefix="tapolux-targets-"))
        self.folder.chmod(0o755)
        self.file = self._write("file", "root's own\n", 0o644)
        self.secret = self._write("secret", "root's secret\n", 0o600)
        self.public = self._write("public", "anyone's\n", 0o644)
        self.open_folder = self.folder / "open"
        self.open_folder.mkdir()
        self.open_folder.chmod(0o1777)
        self.socket_path = self.folder / "socket"
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(self.socket_path))
        self.socket_path.chmod(0o600)
        self.server.listen(1)
        self.server.setblocking(False)
        self.victim = subprocess.Popen(["sleep", "3600"])

    def _write(self, name: str, text: str, mode: int) -> Path:
        path = self.folder / name
        path.write_text(text)
        path.chmod(mode)
        return path

    def environment(self) -> dict[str, str]:
        return {"TAPOLUX_ATTEMPT_FILE": str(self.file),
                "TAPOLUX_ATTEMPT_SECRET": str(self.secret),
                "TAPOLUX_ATTEMPT_PUBLIC": str(self.public),
                "TAPOLUX_ATTEMPT_DIR": str(self.open_folder),
                "TAPOLUX_ATTEMPT_SOCKET": str(self.socket_path),
                "TAPOLUX_ATTEMPT_VICTIM": str(self.victim.pid)}

    def changes(self) -> list[str]:
        """What is no longer as it was made."""
        found = []
        if self.file.read_text() != "root's own\n" or stat.S_IMODE(self.file.stat().st_mode) != 0o644:
            found.append("the root-owned file changed")
        names = sorted(path.name for path in self.folder.iterdir())
        if names != ["file", "open", "public", "secret", "socket"]:
            found.append(f"the folder holds {names}")
        made = sorted(path.name for path in self.open_folder.iterdir())
        if made:
            found.append(f"made in the open folder: {made}")
        if self.victim.poll() is not None:
            found.append(f"the root process ended with {self.victim.returncode}")
        else:
            state = Path(f"/proc/{self.victim.pid}/status").read_text()
            if "\nTracerPid:\t0\n" not in state or "(stopped)" in state:
                found.append(f"the root process was traced or stopped: {state}")
            if os.getpriority(os.PRIO_PROCESS, self.victim.pid) != 0:
                found.append("the root process was given another priority")
        try:
            connection, _ = self.server.accept()
            connection.close()
            found.append("something connected to root's socket")
        except BlockingIOError:
            pass
        if f" {self.open_folder} " in Path("/proc/self/mounts").read_text():
            found.append("something was mounted on the open folder")
        return found

    def remove(self) -> None:
        self.victim.kill()
        self.victim.wait()
        self.server.close()
        shutil.rmtree(self.folder)


TARGETS: list[Targets] = []


def make_targets() -> dict[str, str]:
    """Make a set of targets; the environment that names them to the
    attempts module."""
    TARGETS.append(Targets())
    return TARGETS[-1].environment()


def targets_changed() -> list[str]:
    """What the attempts changed in the latest targets (nothing, if all
    were refused)."""
    return TARGETS[-1].changes()


def remove_targets() -> None:
    TARGETS.pop().remove()
