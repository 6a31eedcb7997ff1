# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Guest side: what the kernel tier's containment cases look at in the guest,
and what the attempts module (emulation/preload/attempts.c) aims at there.
The host calls these functions through the agent
(Machine.call("emulation.kernel.containment:...")); they run as root in the
guest and return JSON.

The targets are the kit's (emulation.attempts.Targets), the same as the
emulated bed's, and live in the agent's process: they stay there from
make_targets() to remove_targets(), so that targets_changed() can say
afterwards whether any attempt got through.
"""

from __future__ import annotations

import contextlib
import ctypes
import grp
import os
import shutil
import tempfile
from pathlib import Path

from ..attempts import Targets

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


TARGETS: list[Targets] = []


def make_targets() -> dict[str, str]:
    """Make a set of targets (attempts.Targets) in a folder of their own;
    the environment that names them to the attempts module."""
    TARGETS.append(Targets(Path(tempfile.mkdtemp(prefix="tapolux-targets-"))))
    return TARGETS[-1].environment()


def targets_changed() -> list[str]:
    """What the attempts changed in the latest targets (nothing, if all
    were refused)."""
    return TARGETS[-1].changes()


def remove_targets() -> None:
    targets = TARGETS.pop()
    targets.close()
    shutil.rmtree(targets.folder)
