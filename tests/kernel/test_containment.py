# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The containment on the kernel a Debian 12 user runs: the installed
backend, started as root or as a member of the input group, looked at from
the guest's /proc and tried from inside by the kit's attempts module
(emulation/preload/attempts.c) on both of its threads; the guest's own
build and the i386 one, through the kernel's 32-bit entry, alike. This kernel has
Landlock (ABI 2): what the backend's Landlock domain refuses is refused by
the kernel itself here, not simulated."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Callable, Iterator

import pytest

from emulation import NOBODY, record
from emulation.attempts import over
from emulation.kernel import GuestProcess, Machine, NodeReader
from emulation.kernel.abis import ABIS
from emulation.kernel.evdev import time_stamp_of
from emulation.kernel.messages import attempts_problems
from emulation.kernel.plugging import change, plug, unplug
from emulation.kernel.uinput import Replicas, keyboard
from emulation.process import NO_CAPABILITIES, contained_fields, contained_status
from emulation.waiting import wait_until

CONTAINMENT = "emulation.kernel.containment"
KEY_A, KEY_B = 30, 48
KEY_F24 = 194  # the key whose press sets off the attempts on the main thread

# How the backend is started: by root, as pkexec starts it; by a member of
# the group that owns the input nodes, without root.
STARTS = ["root", "input-group-member"]


def start_options(machine: Machine, how: str) -> dict:
    if how == "root":
        return {}
    input_group = machine.call(f"{CONTAINMENT}:group_id", "input")
    return {"user": NOBODY, "group": NOBODY, "groups": [input_group]}


def contained_statuses(machine: Machine, backend: GuestProcess) -> dict[str, dict[str, str]]:
    """Every thread's status once both threads run (the listener starts
    right after the containment), read while the backend is known to run."""
    statuses: dict[str, dict[str, str]] = {}

    def both_threads() -> bool:
        if not backend.running():
            return True
        statuses.update(machine.call(f"{CONTAINMENT}:thread_statuses", backend.pid))
        return len(statuses) >= 2

    wait_until(both_threads, "the listener thread starting")
    # Looked at again after the reads: they were of the running backend.
    assert backend.running(), f"ended while looked at; stderr:\n{backend.stderr}"
    return statuses


def type_keys(backend: GuestProcess, reader: NodeReader, node: str,
              keys: list[tuple[object, str, int]], send: Callable[[object, bool], None]) -> None:
    """Press and release each key, by `send`'s name for it; the records must
    be exactly the kernel's events, as a second reader of `node` saw them."""
    expected = []
    for key, name, code in keys:
        for down in (True, False):
            event = change(reader, node, code, down, lambda: send(key, down))
            expected.append(record(time_stamp_of(event), name, code, int(down)))
    assert backend.read_records(len(expected)) == expected


def type_on_virtio(machine: Machine, backend: GuestProcess, nodes: dict, events: NodeReader,
                   keys: list[tuple[str, str, int]]) -> None:
    """type_keys on the machine's virtio keyboard, by QEMU's key names."""
    type_keys(backend, events, nodes[("keyboard", "virtio")], keys,
              lambda qcode, down: (machine.press if down else machine.release)(qcode, "virtio"))


@pytest.mark.parametrize("abi", ABIS)
@pytest.mark.parametrize("how, uid, gid, groups, bounding", [
    pytest.param("root", NOBODY, "input", "", NO_CAPABILITIES, id="root"),
    # Without CAP_SETPCAP the bounding set cannot shrink; with no_new_privs
    # and exec refused, nothing can ever gain a capability from it.
    pytest.param("input-group-member", NOBODY, NOBODY, "input", None, id="input-group-member"),
])
def test_every_thread_is_contained(machine: Machine, nodes: dict, events: NodeReader,
                                   start_backend, abi: str, how: str, uid: int, gid: int | str,
                                   groups: str, bounding: str | None) -> None:
    input_group = machine.call(f"{CONTAINMENT}:group_id", "input")
    gid = input_group if gid == "input" else gid
    groups = str(input_group) if groups == "input" else groups
    backend = start_backend(**start_options(machine, how))
    type_on_virtio(machine, backend, nodes, events, [("a", "KEY_A", 30)])
    statuses = contained_statuses(machine, backend)
    expected = contained_status(uid, gid, groups, bounding)
    for tid, status in statuses.items():
        assert contained_fields(status, expected) == expected, \
            f"thread {tid} of {sorted(statuses)}"
    assert backend.stop() == []


def test_input_nodes_are_held_read_only(machine: Machine, nodes: dict, start_backend) -> None:
    backend = start_backend()
    # A node opened after the containment too: a keyboard plugged in later.
    keyboard = plug(machine, "usb-kbd", "read-only-kbd")
    try:
        machine.wait_ready(backend, [keyboard.node])
        modes = machine.call(f"{CONTAINMENT}:node_access_modes", backend.pid)
        assert backend.running(), backend.stderr
        assert modes == {node: os.O_RDONLY for node in [*nodes.values(), keyboard.node]}
    finally:
        unplug(machine, keyboard)
    assert backend.stop() == []


def test_the_kernel_has_landlock_abi_2(machine: Machine) -> None:
    # Debian 12's kernel: the backend's rules take the ABI 2 path, with no
    # right of a later ABI, and nothing simulates it.
    assert "landlock" in machine.call(f"{CONTAINMENT}:security_modules")
    assert machine.call(f"{CONTAINMENT}:landlock_abi") == 2


@pytest.fixture
def attempts_preload(machine: Machine, abi: str, attempts_module: Path) -> str:
    """The attempts module of the case's ABI, copied into the guest where
    every user may load it: the build folder may lie where only root can
    read (under /root)."""
    copy = f"/run/tapolux-attempts-{abi}.so"
    machine.put_file(copy, attempts_module.read_bytes(), mode=0o644)
    return copy


@pytest.fixture
def targets(machine: Machine) -> Iterator[dict[str, str]]:
    """Root's files, socket and process in the guest for the attempts to aim
    at; the environment that names them."""
    yield machine.call(f"{CONTAINMENT}:make_targets")
    machine.call(f"{CONTAINMENT}:remove_targets")


# A uinput keyboard in the guest with the key that sets off the main
# thread's attempts, which QEMU's keyboards lack.
TRIGGER_KEYBOARD = keyboard("Tapolux attempts trigger keyboard", [KEY_A, KEY_B, KEY_F24],
                            product=2)


@pytest.fixture
def trigger_keyboard(machine: Machine) -> Iterator[tuple[Replicas, str, NodeReader]]:
    """The trigger keyboard: (its replicas, its node, a second reader of
    the node)."""
    replicas = Replicas(machine, [TRIGGER_KEYBOARD])
    try:
        node = replicas.nodes[TRIGGER_KEYBOARD]
        reader = machine.read_nodes([node])
        yield replicas, node, reader
        reader.close()
    finally:
        replicas.close()


@pytest.mark.parametrize("abi", ABIS)
@pytest.mark.parametrize("how", STARTS)
def test_a_fault_inside_can_do_nothing_but_report(machine: Machine, start_backend, abi: str,
                                                  attempts_preload: str, targets: dict,
                                                  trigger_keyboard: tuple, how: str) -> None:
    replicas, node, reader = trigger_keyboard
    backend = start_backend(preload=attempts_preload, env=targets,
                            **start_options(machine, how))
    machine.wait_ready(backend, [node])
    backend.send(b"attempt\n")
    backend.read_bytes("stderr", pattern=over("listener"), timeout=300)
    # F24 sets the main thread's attempts off inside the drain; the keys
    # around it must come out exactly as typed, the attempts notwithstanding.
    type_keys(backend, reader, node,
              [(KEY_A, "KEY_A", KEY_A), (KEY_F24, "KEY_F24", KEY_F24), (KEY_B, "KEY_B", KEY_B)],
              lambda code, down: replicas.send_key(TRIGGER_KEYBOARD, code, down))
    backend.read_bytes("stderr", pattern=over("main"), timeout=300)
    assert backend.stop() == []
    assert machine.call(f"{CONTAINMENT}:targets_changed") == []
    assert attempts_problems(backend.stderr) == [], backend.stderr
