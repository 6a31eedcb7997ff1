# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""What the kernel tier boots, built by the scripts beside this file: the
guest (build-guest) and the backend staged as a package installs it
(stage-backend), natively or cross-built for another Debian architecture;
and the attempts module for such an architecture. Each does nothing that is
already done, so a second run is quick; a failure raises
CalledProcessError with the output."""

from __future__ import annotations

import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent


def _run(program: str, *args: str | Path) -> str:
    """Runs `program` (a script beside this file, or a command on PATH)."""
    path = HERE / program
    done = subprocess.run([str(path) if path.exists() else program, *map(str, args)],
                          stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          check=False)
    if done.returncode != 0:
        raise subprocess.CalledProcessError(done.returncode, done.args, done.stdout)
    return done.stdout


def build_guest(output: str | Path, arch: str = "amd64") -> Path:
    """Debian's kernel for `arch`, its modules and the initramfs in `output`,
    and for arm64 the guest's own root (build-guest); the folder, for
    Machine."""
    _run("build-guest", output, arch)
    return Path(output)


def stage_backend(source: str | Path, build: str | Path, stage: str | Path,
                  arch: str | None = None) -> Path:
    """The backend of the source tree `source`, built in `build` with Debian's
    hardening flags, --buildtype=plain and --prefix=/usr, and installed into
    `stage` with DESTDIR (stage-backend); the stage, for Machine. With
    `arch` (a Debian architecture: "i386", "armhf", "arm64"), cross-built
    for it with source/cross/ARCH.ini and that architecture's flags."""
    _run("stage-backend", source, build, stage, *([arch] if arch else []))
    return Path(stage)


def build_preload(source: str | Path, arch: str, output: str | Path) -> Path:
    """The attempts module (emulation/preload/attempts.c) cross-built for
    Debian's architecture `arch` into `output`, as the project's build makes
    it for this machine: the test build of a foreign architecture would need
    that architecture's test libraries, and the module needs only the C
    library and libinput's header. Built again only when older than its
    source."""
    preload = Path(source) / "emulation" / "preload"
    output = Path(output)
    if output.exists() and output.stat().st_mtime > max(
            (preload / name).stat().st_mtime for name in ("attempts.c", "wrap.h")):
        return output
    triplet = subprocess.run(["dpkg-architecture", "-a", arch, "-q", "DEB_HOST_GNU_TYPE"],
                             capture_output=True, text=True, check=True).stdout.strip()
    output.parent.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([f"{triplet}-gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Werror",
                           "-D_FILE_OFFSET_BITS=64", f"-I{preload}",
                           str(preload / "attempts.c"), "-ldl", "-o", str(output)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, check=False)
    if done.returncode != 0:
        raise subprocess.CalledProcessError(done.returncode, done.args, done.stdout)
    return output
