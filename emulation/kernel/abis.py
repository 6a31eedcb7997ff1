# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The ABIs whose backend the kernel tier runs on its amd64 guest, each by
Debian's name for the architecture, with the path it is installed at there.

amd64 is the guest's own build, installed where a package puts it
(stage-backend, copied onto the guest's root at boot). i386 is the same
source cross-built against Debian's i386 libraries (multiarch: the guest
runs on this machine's root, so it has them) with that architecture's
flags, and run through the kernel's 32-bit entry, where the system-call
filter is judged as AUDIT_ARCH_I386 as on an i386 kernel. It is installed
beside the native one, at a path of its own, once the guest runs.

`install(machine, abi, stage)` puts a cross-built stage's program at its
path; `backend_path(abi)` is that path; SECCOMP_ARCHES names each ABI as
libseccomp does.
"""

from __future__ import annotations

from pathlib import Path

from .machine import BACKEND, Machine

NATIVE = "amd64"
# {ABI: where its backend is installed in the guest}
BACKENDS = {
    NATIVE: BACKEND,
    "i386": "/usr/libexec/i386/tapolux-backend",
}
ABIS = list(BACKENDS)
# {ABI: libseccomp's name of its architecture, as the session-calls files
# (tests/unit/data/session-calls) are named}
SECCOMP_ARCHES = {NATIVE: "x86_64", "i386": "i386"}


def backend_path(abi: str) -> str:
    return BACKENDS[abi]


def install(machine: Machine, abi: str, stage: str | Path) -> str:
    """Install the program of `stage` (a stage-backend folder built for
    `abi`) at that ABI's path in the guest; the path."""
    program = Path(stage) / BACKEND.lstrip("/")
    machine.put_file(BACKENDS[abi], program.read_bytes(), mode=0o755)
    return BACKENDS[abi]
