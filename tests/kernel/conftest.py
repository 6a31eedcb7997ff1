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
- a foreign ABI's backend (emulation.kernel.abis: i386), cross-built with
  Debian's flags for it into backend-ABI/, staged into stage-ABI/ and
  installed at its own path in the guest when a case first starts it; its
  attempts module built as attempts-ABI.so when a case first asks for it.

Module-scoped, for test_sessions.py only:
- `seat`: the logind guest (emulation.kernel.logind.Seat), booted once for
  that module and ended after it: systemd as PID 1, login sessions on tty1
  to tty3, and an agent inside tty1's session; its console goes to
  logind-console.log.

Per test:
- `abi`: the ABI of the backend the case starts (emulation.kernel.abis):
  the guest's own, amd64, unless the case is parametrised by "abi".
- `installed_backend`: the path of that ABI's backend in the guest.
- `attempts_module`: the attempts module built for that ABI, on the host.
- `events`: the node reader, with every event of earlier tests taken away;
  what the test left held down is released after it.
- `start_backend(wait=True, args=(), preload=None, **options)`: starts the
  installed backend of the case's ABI in the guest (with `preload` in its
  LD_PRELOAD; options as Machine.spawn's: env, user, groups, ...) and, with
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
from emulation.kernel import (BACKEND, DEVICE_NAMES, SOURCE_ROOT, GuestProcess, Machine, NodeReader,
                              build_guest, check_tools, stage_backend, stop_all)
from emulation.kernel.abis import NATIVE, install
from emulation.kernel.build import build_preload
from emulation.kernel.logind import Seat
from emulation.kernel.logind import check_tools as check_logind_tools

# A skip fails the run with TAPOLUX_NO_SKIP=1.
pytest_plugins = ["emulation.no_skip"]
TIMES: dict[str, float] = {}
# What each ABI's backend cost per key event over a burst of keys (the cost
# case of test_idle.py): {ABI: (CPU ticks, key events)}.
COSTS: dict[str, tuple[int, int]] = {}
# Built for a foreign ABI once in a run: {ABI: path}.
FOREIGN_BACKENDS: dict[str, str] = {}
FOREIGN_ATTEMPTS: dict[str, Path] = {}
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
    for abi, (ticks, events) in COSTS.items():
        terminalreporter.write_line(
            f"kernel tier CPU per key event, {abi}: {ticks} ticks over {events} events, "
            f"{ticks / events * 10:.3f} ms each at 100 ticks a second")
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
def costs() -> dict[str, tuple[int, int]]:
    """Where a case leaves what a burst of keys cost an ABI's backend:
    {ABI: (CPU ticks, key events)}, printed at the end of the run."""
    return COSTS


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


@pytest.fixture(scope="module")
def seat(kernel_dir: Path, guest: Path, stage: Path) -> Iterator[Seat]:
    try:
        check_logind_tools()
    except Unavailable as why:
        pytest.skip(str(why))
    started = time.monotonic()
    with Seat(guest, stage, kernel_dir / "logind-console.log") as booted:
        TIMES["logind boot"] = booted.boot_seconds
        yield booted
    TIMES["logind guest"] = time.monotonic() - started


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


def build_foreign(what: str, build: Callable[[], object]) -> object:
    """What `build` gives, timed as `what`; its failure fails the case."""
    try:
        return timed(what, build)
    except subprocess.CalledProcessError as error:
        pytest.fail(f"{what} failed:\n{error.stdout}")


@pytest.fixture
def abi() -> str:
    """The guest's own ABI; a case parametrised by "abi" overrides it."""
    return NATIVE


@pytest.fixture
def installed_backend(abi: str, kernel_dir: Path, machine: Machine) -> str:
    """Where the backend of `abi` is installed in the guest. A foreign ABI's
    is cross-built and installed the first time a case asks for it."""
    if abi == NATIVE:
        return BACKEND
    if abi not in FOREIGN_BACKENDS:
        stage = build_foreign(f"{abi} backend build", lambda: stage_backend(
            SOURCE_ROOT, kernel_dir / f"backend-{abi}", kernel_dir / f"stage-{abi}", abi))
        FOREIGN_BACKENDS[abi] = install(machine, abi, stage)
    return FOREIGN_BACKENDS[abi]


@pytest.fixture
def attempts_module(abi: str, kernel_dir: Path) -> Path:
    """The attempts module (emulation/preload/attempts.c) for `abi`, on the
    host: this build's own (TAPOLUX_ATTEMPTS_PRELOAD, which meson test
    sets), or cross-built for a foreign ABI the first time it is asked for."""
    if abi == NATIVE:
        path = os.environ.get("TAPOLUX_ATTEMPTS_PRELOAD", "")
        if not os.path.exists(path):
            pytest.skip(str(Unavailable(f"the attempts module is not built ({path!r}): "
                                        "TAPOLUX_ATTEMPTS_PRELOAD names it")))
        return Path(path)
    if abi not in FOREIGN_ATTEMPTS:
        FOREIGN_ATTEMPTS[abi] = build_foreign(f"{abi} attempts module build", lambda: build_preload(
            SOURCE_ROOT, abi, kernel_dir / f"attempts-{abi}.so"))
    return FOREIGN_ATTEMPTS[abi]


@pytest.fixture
def start_backend(machine: Machine, nodes: dict[tuple[str, str], str], installed_backend: str):
    """A function that starts the installed backend of the case's ABI in the guest."""
    started: list[GuestProcess] = []

    def start(*, wait: bool = True, args: tuple[str, ...] = (), preload: str | None = None,
              **options) -> GuestProcess:
        command = [installed_backend, *args]
        if preload:
            # Only the backend loads it: setpriv, which runs it as another
            # user, is this machine's own program, and its loader would
            # complain on the backend's standard error about a module of
            # another ABI.
            command = ["/usr/bin/env", f"LD_PRELOAD={preload}", *command]
        backend = machine.spawn(command, **options)
        started.append(backend)
        if wait:
            machine.wait_ready(backend, sorted(nodes.values()))
        return backend

    yield start
    problems = stop_all(started)
    assert not problems, "a backend did not stop with status 0:\n" + "\n".join(problems)
