# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Fixtures and hooks of the kernel tier: the installed backend on Debian's
own kernel in QEMU, with real devices, real udev and real evdev nodes. The
helpers are in the kit (emulation.kernel; its API is described in
emulation/kernel/__init__.py).

Session-scoped, built or booted once for the whole run, in the folder named
by TAPOLUX_KERNEL_DIR (meson test sets it to its build folder for the tier):
- `guest`: what build-guest made there (guest/), the kernel and initramfs.
- `stage`: the backend built as a distribution builds it and installed into
  stage/ (stage-backend), which the guest copies onto its root.
- `machine`: the booted Machine, with every device of qemu.DEVICES; its
  console goes to console.log. Its DMI data is a ThinkPad X1 Carbon 3rd's
  (hardware.X1_CARBON_3RD), for libinput's quirks to apply to the laptop's
  replicas as on the real one; no quirk matches QEMU's own devices by it.
  Cases that leave the guest as they found it share it; a case that cannot
  must boot its own.
- `nodes`: {(kind, which): evdev node} for every device of
  qemu.DEVICE_NAMES.
- `node_reader`: a second reader (NodeReader) of all of those nodes.

Per test:
- `events`: the node reader, with every event of earlier tests taken away;
  what the test left held down is released after it.
- `start_backend(wait=True, **options)`: starts the installed backend in the
  guest (Machine.start_backend's options: args, user, groups, ...) and, with
  `wait`, waits until it has every device open and sleeps in its wait for
  input. At the end of the test every one still running must end with
  status 0 on `stop\\n`.

test_abis.py boots the arm64 guest (its own fixtures, module-scoped) and
runs in a meson test of its own, kernel-arm; the amd64 cases never boot it.

What the tier cannot run for want of a tool or of root is skipped, with the
reason, unless TAPOLUX_NO_SKIP=1: the project's own test script sets it, and
there a skip is a failure. Times (build, boot, cases) are printed at the end.
"""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path
from typing import Callable, Iterator

import pytest

from emulation import Unavailable
from emulation.hardware import X1_CARBON_3RD
from emulation.kernel import (DEVICE_NAMES, SOURCE_ROOT, GuestProcess, Machine, NodeReader,
                              build_guest, check_tools, stage_backend, stop_all)

# A skip fails the run with TAPOLUX_NO_SKIP=1.
pytest_plugins = ["emulation.no_skip"]
TIMES: dict[str, float] = {}
# Other figures of the run, each with its unit, printed with the times.
MEASURES: dict[str, str] = {}


def pytest_sessionstart(session: pytest.Session) -> None:
    TIMES["start"] = time.monotonic()


def pytest_terminal_summary(terminalreporter) -> None:
    if len(TIMES) < 2:  # nothing was built or booted: every case was skipped
        return
    total = time.monotonic() - TIMES["start"]
    parts = [f"{name} {seconds:.1f} s" for name, seconds in TIMES.items() if name != "start"]
    terminalreporter.write_line(f"kernel tier times: {', '.join(parts)}, total {total:.1f} s")
    if MEASURES:
        terminalreporter.write_line(
            "kernel tier measures: " + ", ".join(f"{name} {value}"
                                                 for name, value in MEASURES.items()))


@pytest.fixture(scope="session")
def kernel_dir() -> Path:
    folder = os.environ.get("TAPOLUX_KERNEL_DIR")
    try:
        if not folder:
            raise Unavailable("TAPOLUX_KERNEL_DIR is not set (run through `meson test`)")
        check_tools()
    except Unavailable as why:
        pytest.skip(str(why))
    Path(folder).mkdir(parents=True, exist_ok=True)
    return Path(folder)


def timed(name: str, action: Callable[[], object]) -> object:
    started = time.monotonic()
    try:
        return action()
    finally:
        TIMES[name] = time.monotonic() - started


@pytest.fixture(scope="session")
def guest(kernel_dir: Path) -> Path:
    output = kernel_dir / "guest"
    try:
        timed("guest build", lambda: build_guest(output))
    except subprocess.CalledProcessError as error:
        pytest.fail(f"build-guest failed:\n{error.stdout}")
    return output


@pytest.fixture(scope="session")
def stage(kernel_dir: Path) -> Path:
    output = kernel_dir / "stage"
    try:
        timed("backend build", lambda: stage_backend(SOURCE_ROOT, kernel_dir / "backend",
                                                     output))
    except subprocess.CalledProcessError as error:
        pytest.fail(f"stage-backend failed:\n{error.stdout}")
    return output


@pytest.fixture(scope="session")
def machine(kernel_dir: Path, guest: Path, stage: Path) -> Iterator[Machine]:
    with Machine(guest, stage, kernel_dir / "console.log",
                 extra_args=X1_CARBON_3RD.qemu_args()) as booted:
        TIMES["boot"] = booted.boot_seconds
        yield booted


@pytest.fixture(scope="session")
def nodes(machine: Machine) -> dict[tuple[str, str], str]:
    found = machine.nodes_named(DEVICE_NAMES.values())
    return {device: found[name] for device, name in DEVICE_NAMES.items()}


@pytest.fixture(scope="session")
def node_reader(machine: Machine, nodes: dict[tuple[str, str], str]) -> Iterator[NodeReader]:
    reader = machine.read_nodes(sorted(nodes.values()))
    yield reader
    reader.close()


@pytest.fixture
def events(machine: Machine, node_reader: NodeReader) -> Iterator[NodeReader]:
    node_reader.take()
    yield node_reader
    if machine.held:
        # A case that failed midway: release what it left held, or the kernel
        # takes the next press of it for a repeat; and let the releases come
        # through before the next case starts reading.
        machine.release_all()
        time.sleep(2)
        node_reader.take()


@pytest.fixture
def start_backend(machine: Machine, nodes: dict[tuple[str, str], str]):
    """A function that starts the installed backend in the guest."""
    started: list[GuestProcess] = []

    def start(*, wait: bool = True, **options) -> GuestProcess:
        backend = machine.start_backend(**options)
        started.append(backend)
        if wait:
            machine.wait_ready(backend, sorted(nodes.values()))
        return backend

    yield start
    problems = stop_all(started)
    assert not problems, "a backend did not stop with status 0:\n" + "\n".join(problems)
