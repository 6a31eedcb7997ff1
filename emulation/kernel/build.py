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


def build_guest(output: str | Path) -> Path:
    """Debian's kernel, its modules and the initramfs in `output`
    (build-guest); the folder, for Machine."""
    _run("build-guest", output)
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


def build_attempts(source: str | Path, build: str | Path, arch: str) -> Path:
    """The attempts module (emulation/preload/attempts.c) cross-built for
    `arch` with source/cross/ARCH.ini, by the project's own build rules, in
    a build folder `build` of its own that has the tests on (a package's
    build has none); the module's path."""
    build = Path(build)
    if not (build / "build.ninja").exists():
        cross_file = Path(source).resolve() / "cross" / f"{arch}.ini"
        _run("meson", "setup", build, source, "--cross-file", cross_file, "-Dtests=enabled")
    _run("meson", "compile", "-C", build, "attempts")
    return build / "emulation" / "preload" / "attempts.so"
