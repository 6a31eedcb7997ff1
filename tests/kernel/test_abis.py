# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The backend on Debian's arm64 kernel, for each ABI that kernel runs:
the arm64 build, and the armhf build as AArch32 user space. Both are
cross-built as a distribution builds them (stage-backend with a cross file,
that architecture's flags) and run in one guest, booted once for the run:
QEMU's virt board under qemu-system-aarch64, a root made from Debian's arm64
packages with the armhf libraries beside them (build-guest), real udev, and
virtio and USB keyboards and pointers driven through QMP.

For each ABI: exact records from keyboards and pointers, a keyboard plugged
in and pulled out while it runs, both threads contained, the attempts
module refused everything from both threads, a whole session under strace
refused nothing but the expected calls, a burst of keys gave every record,
and an idle backend took no CPU tick. Every backend must end with status 0
on the stop command. The run writes, into the tier's folder, each ABI's
trace, its session calls (the filter test's data) and its CPU ticks per
key event, which the tier's summary prints."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Iterator, NamedTuple

import pytest

from emulation import NOBODY, Unavailable, record, wait_until
from emulation.attempts import over
from emulation.kernel import (SOURCE_ROOT, GuestProcess, Machine, NodeReader, build_guest,
                              check_tools, stage_backend, stop_all)
from emulation.kernel.build import build_preload
from emulation.kernel.evdev import time_stamp_of
from emulation.kernel.messages import attempts_problems, backend_messages
from emulation.kernel.playing import read_trace, use_present
from emulation.kernel.plugging import change, plug, send_key, unplug
from emulation.kernel.stall import Typist, letters, taps
from emulation.kernel.uinput import Replicas, keyboard
from emulation.process import NO_CAPABILITIES, contained_fields, contained_status
from emulation.trace import session_calls, summary, unexpected_refusals

from conftest import MEASURES, TIMES, timed

CONTAINMENT = "emulation.kernel.containment"
LOOKS = "emulation.kernel.looks"
STRACE = "/usr/bin/strace"


class Abi(NamedTuple):
    """An ABI the arm64 kernel runs: Debian's architecture (cross file,
    flags, stage), libseccomp's name (the session-calls file), and where
    its backend is installed in the guest."""

    arch: str
    seccomp_name: str
    program: str


ABIS = {
    # The arm64 build is the package the guest has installed.
    "arm64": Abi("arm64", "aarch64", "/usr/libexec/tapolux-backend"),
    # The armhf build beside it, as a second architecture's package would be.
    "armhf": Abi("armhf", "arm", "/usr/libexec/tapolux-backend-armhf"),
}

# The virt board's devices (there is no PS/2 one): (kind, which), QEMU's
# name of a key or button on it, the kernel's name and code.
DEVICES = {
    ("keyboard", "virtio"): "QEMU Virtio Keyboard",
    ("keyboard", "usb"): "QEMU QEMU USB Keyboard",
    ("pointer", "virtio-mouse"): "QEMU Virtio Mouse",
    ("pointer", "usb-mouse"): "QEMU QEMU USB Mouse",
    ("pointer", "usb-tablet"): "QEMU QEMU USB Tablet",
}
PRESENT = [
    ("keyboard", "virtio", "a", "KEY_A", 30),
    ("keyboard", "usb", "f12", "KEY_F12", 88),
    ("keyboard", "virtio", "shift", "KEY_LEFTSHIFT", 42),
    ("pointer", "virtio-mouse", "middle", "BTN_MIDDLE", 274),
    ("pointer", "usb-mouse", "left", "BTN_LEFT", 272),
    ("pointer", "usb-tablet", "right", "BTN_RIGHT", 273),
]

KEY_A, KEY_B, KEY_F24 = 30, 48, 194
# A uinput keyboard with the key that sets off the main thread's attempts.
TRIGGER_KEYBOARD = keyboard("Tapolux attempts trigger keyboard", [KEY_A, KEY_B, KEY_F24],
                            product=2)
BURST = 200  # key changes in the burst whose CPU cost is measured
# Fast typing, 50 changes a second: the kernel keeps only a few dozen events
# for a reader that has not read yet, and a guest under TCG reads late.
BURST_INTERVAL = 0.02
IDLE_WINDOW = 10.0
SETTLE = 1.0


@pytest.fixture(scope="module")
def arm_dir(kernel_dir: Path) -> Path:
    try:
        check_tools("arm64")
    except Unavailable as why:
        pytest.skip(str(why))
    return kernel_dir


@pytest.fixture(scope="module")
def arm_machine(arm_dir: Path) -> Iterator[Machine]:
    """The arm64 guest, with the arm64 backend installed as a package and
    the armhf one beside it."""
    guest = timed("arm64 guest build", lambda: build_guest(arm_dir / "guest-arm64", "arm64"))
    stages = {}
    for name, abi in ABIS.items():
        stages[name] = timed(f"{name} backend build", lambda: stage_backend(
            SOURCE_ROOT, arm_dir / f"backend-{name}", arm_dir / f"stage-{name}", abi.arch))
    with Machine(guest, stages["arm64"], arm_dir / "console-arm64.log", arch="arm64",
                 shares=[stages["armhf"]]) as booted:
        TIMES["arm64 boot"] = booted.boot_seconds
        booted.run(["install", "-m", "0755", str(stages["armhf"] / "usr/libexec/tapolux-backend"),
                    ABIS["armhf"].program])
        yield booted


@pytest.fixture(scope="module")
def arm_nodes(arm_machine: Machine) -> dict[tuple[str, str], str]:
    found = arm_machine.nodes_named(DEVICES.values())
    return {device: found[name] for device, name in DEVICES.items()}


@pytest.fixture(scope="module")
def arm_reader(arm_machine: Machine, arm_nodes: dict) -> Iterator[NodeReader]:
    reader = arm_machine.read_nodes(sorted(arm_nodes.values()))
    yield reader
    reader.close()


@pytest.fixture
def arm_events(arm_machine: Machine, arm_reader: NodeReader) -> Iterator[NodeReader]:
    arm_reader.take()
    yield arm_reader
    if arm_machine.held:
        arm_machine.release_all()
        time.sleep(2)
        arm_reader.take()


@pytest.fixture
def start(arm_machine: Machine, arm_nodes: dict):
    """A function that starts an ABI's backend (argv in front: a tracer)
    and waits until it has every device open and sleeps in its wait."""
    started: list[GuestProcess] = []

    def start_abi(abi: str, *, front: tuple[str, ...] = (), **options) -> GuestProcess:
        backend = arm_machine.spawn([*front, ABIS[abi].program], **options)
        started.append(backend)
        arm_machine.wait_ready(backend, sorted(arm_nodes.values()))
        return backend

    yield start_abi
    problems = stop_all(started)
    assert not problems, "a backend did not stop with status 0:\n" + "\n".join(problems)


def use_plugged(machine: Machine, backend: GuestProcess, name: str) -> None:
    """A USB keyboard plugged in, a key on it, pulled out."""
    device = plug(machine, "usb-kbd", name)
    try:
        machine.wait_ready(backend, [device.node])
        expected = []
        for down in (True, False):
            event = change(device.reader, device.node, KEY_B, down,
                           lambda: send_key(machine, device, "b", down))
            expected.append(record(time_stamp_of(event), "KEY_B", KEY_B, int(down)))
        assert backend.read_records(2) == expected
    finally:
        if device.present:
            unplug(machine, device)


@pytest.mark.parametrize("abi", list(ABIS))
def test_records_are_exact(arm_machine: Machine, arm_nodes: dict, arm_events: NodeReader,
                           start, abi: str) -> None:
    backend = start(abi)
    use_present(arm_machine, arm_nodes, arm_events, backend, PRESENT)
    # A chord: shift held over a key.
    shift, a = arm_nodes[("keyboard", "virtio")], 30
    expected = []
    for node, qcode, name, code, down in [(shift, "shift", "KEY_LEFTSHIFT", 42, True),
                                          (shift, "a", "KEY_A", a, True),
                                          (shift, "a", "KEY_A", a, False),
                                          (shift, "shift", "KEY_LEFTSHIFT", 42, False)]:
        send = arm_machine.press if down else arm_machine.release
        event = change(arm_events, node, code, down, lambda: send(qcode, "virtio"))
        expected.append(record(time_stamp_of(event), name, code, int(down)))
    assert backend.read_records(4) == expected
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []


@pytest.mark.parametrize("abi", list(ABIS))
def test_a_keyboard_plugged_in_and_pulled_out(arm_machine: Machine, arm_nodes: dict,
                                              arm_events: NodeReader, start, abi: str) -> None:
    backend = start(abi)
    use_plugged(arm_machine, backend, f"plugged-{abi}")
    # The keyboard gone stands in the way of nothing that follows.
    use_present(arm_machine, arm_nodes, arm_events, backend, PRESENT)
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []


@pytest.mark.parametrize("abi", list(ABIS))
def test_both_threads_are_contained(arm_machine: Machine, start, abi: str) -> None:
    backend = start(abi)
    statuses: dict[str, dict[str, str]] = {}

    def both_threads() -> bool:
        statuses.update(arm_machine.call(f"{CONTAINMENT}:thread_statuses", backend.pid))
        return len(statuses) >= 2

    wait_until(both_threads, "the listener thread starting")
    assert backend.running(), backend.stderr
    input_group = arm_machine.call(f"{CONTAINMENT}:group_id", "input")
    expected = contained_status(NOBODY, input_group, "", NO_CAPABILITIES)
    for tid, status in statuses.items():
        assert contained_fields(status, expected) == expected, f"thread {tid}"
    assert backend.stop() == []


@pytest.fixture(scope="module")
def preloads(arm_machine: Machine, arm_dir: Path) -> dict[str, str]:
    """Each ABI's attempts module, where every user may load it."""
    copies = {}
    for name, abi in ABIS.items():
        built = build_preload(SOURCE_ROOT, abi.arch, arm_dir / f"attempts-{name}.so")
        copies[name] = f"/run/tapolux-attempts-{name}.so"
        arm_machine.put_file(copies[name], built.read_bytes(), mode=0o644)
    return copies


@pytest.fixture
def targets(arm_machine: Machine) -> Iterator[dict[str, str]]:
    yield arm_machine.call(f"{CONTAINMENT}:make_targets")
    arm_machine.call(f"{CONTAINMENT}:remove_targets")


@pytest.mark.parametrize("abi", list(ABIS))
def test_a_fault_inside_can_do_nothing_but_report(arm_machine: Machine, start, preloads: dict,
                                                  targets: dict, abi: str) -> None:
    replicas = Replicas(arm_machine, [TRIGGER_KEYBOARD])
    try:
        node = replicas.nodes[TRIGGER_KEYBOARD]
        reader = arm_machine.read_nodes([node])
        backend = start(abi, env={"LD_PRELOAD": preloads[abi], **targets})
        arm_machine.wait_ready(backend, [node])
        backend.send(b"attempt\n")
        backend.read_bytes("stderr", pattern=over("listener"), timeout=300)
        expected = []
        for code, name in [(KEY_A, "KEY_A"), (KEY_F24, "KEY_F24"), (KEY_B, "KEY_B")]:
            for down in (True, False):
                event = change(reader, node, code, down,
                               lambda: replicas.send_key(TRIGGER_KEYBOARD, code, down))
                expected.append(record(time_stamp_of(event), name, code, int(down)))
        assert backend.read_records(len(expected)) == expected
        backend.read_bytes("stderr", pattern=over("main"), timeout=300)
        assert backend.stop() == []
        reader.close()
    finally:
        replicas.close()
    assert arm_machine.call(f"{CONTAINMENT}:targets_changed") == []
    assert attempts_problems(backend.stderr) == [], backend.stderr


@pytest.mark.parametrize("abi", list(ABIS))
def test_a_whole_session_needs_no_refused_call(arm_machine: Machine, arm_nodes: dict,
                                               arm_events: NodeReader, start, arm_dir: Path,
                                               abi: str) -> None:
    path = f"/run/tapolux-calls-{abi}.trace"
    # -D: strace beside the backend, which keeps the process id the agent
    # started; -n and -X verbose: the call numbers and the arguments'
    # values, for the session-calls file.
    backend = start(abi, front=(STRACE, "-D", "-f", "-n", "-X", "verbose", "-o", path))
    use_present(arm_machine, arm_nodes, arm_events, backend, PRESENT)
    use_plugged(arm_machine, backend, f"traced-{abi}")
    use_present(arm_machine, arm_nodes, arm_events, backend, PRESENT)
    assert backend.stop() == []
    trace = read_trace(arm_machine, backend, path)
    # Kept beside the console's log, to see what a failure saw.
    (arm_dir / f"calls-{abi}.trace").write_text(trace)
    # strace shares the backend's standard error, and says there that it
    # decodes no structure of a 32-bit program: its lines are not the
    # backend's.
    assert [line for line in backend_messages(backend.stderr)
            if not line.startswith(f"{STRACE}: ")] == []
    seen, refusals = summary(trace)
    assert seen, f"no call after the filter in the trace:\n{trace[-3000:]}"
    assert unexpected_refusals(refusals) == {}, f"refused: {dict(refusals)}; seen: {dict(seen)}"
    (arm_dir / f"session-calls-{ABIS[abi].seccomp_name}.txt").write_text(
        session_calls(trace, ABIS[abi].seccomp_name))


@pytest.mark.parametrize("abi", list(ABIS))
def test_a_burst_of_keys_gives_every_record(arm_machine: Machine, start, arm_dir: Path,
                                            abi: str) -> None:
    typist = Typist(arm_machine)
    try:
        backend = start(abi)
        arm_machine.wait_ready(backend, [typist.node])
        before = arm_machine.activity(backend)
        changes = taps(letters(BURST // 2))
        typist.play(changes, BURST_INTERVAL)
        records = backend.read_records(len(changes), timeout=300)
        after = arm_machine.activity(backend)
        assert [(each["key_code"], each["state_code"]) for each in records] == \
            [tuple(change) for change in changes]
        assert backend.stop() == []
    finally:
        typist.close()
    # The tier's measure of the backend's cost, not a verdict: printed in
    # the summary and kept beside the traces.
    per_key = (after["ticks"] - before["ticks"]) / len(changes)
    MEASURES[f"{abi} CPU per key event"] = f"{per_key:.4f} ticks"
    (arm_dir / f"cpu-per-key-{abi}.txt").write_text(f"{per_key:.4f}\n")


@pytest.mark.parametrize("abi", list(ABIS))
def test_an_idle_backend_takes_no_cpu(arm_machine: Machine, arm_nodes: dict,
                                      arm_events: NodeReader, start, abi: str) -> None:
    backend = start(abi)
    use_present(arm_machine, arm_nodes, arm_events, backend, PRESENT)
    time.sleep(SETTLE)
    window = arm_machine.call(f"{LOOKS}:activity_over", backend.pid, IDLE_WINDOW,
                              wait=IDLE_WINDOW)
    assert window["after"] == window["before"], window
    assert window["before"]["threads"] == 2, window
    assert backend.stop() == []
