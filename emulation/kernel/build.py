# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""What the kernel tier boots, built by the scripts beside this file: the
guest (build-guest) and the backend staged as a package installs it
(stage-backend). Both do nothing that is already done, so a second run is
quick; a failure raises CalledProcessError with the script's output."""

from __future__ import annotations

import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent


def _run(script: str, *args: str | Path) -> str:
    done = subprocess.run([str(HERE / script), *map(str, args)], stdin=subprocess.DEVNULL,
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


def stage_backend(source: str | Path, build: str | Path, stage: str | Path) -> Path:
    """The backend of the source tree `source`, built in `build` with Debian's
    hardening flags, --buildtype=plain and --prefix=/usr, and installed into
    `stage` with DESTDIR (stage-backend); the stage, for Machine."""
    _run("stage-backend", source, build, stage)
    return Path(stage)
