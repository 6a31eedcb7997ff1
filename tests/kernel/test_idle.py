# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Idle on a real kernel: with every device of the guest open, the backend
sleeps in its wait for input and costs nothing, neither a CPU tick nor a
wake-up, over a window of 10 s. This is a measurement over a fixed window,
not a bound on how long something takes. And busy: what a burst of keys
costs it, per key event, each ABI's build on the same guest."""

from __future__ import annotations

import time

import pytest

from emulation.kernel import GuestProcess, Machine, NodeReader
from emulation.kernel.abis import ABIS
from emulation.kernel.stall import Typist, letters, taps

WINDOW = 10.0

# Before the window: nothing, or a key and a button on every kind of device,
# whose timers (libinput debounces buttons) must all have run out by then.
ACTIVITY = {
    "fresh": [],
    "after keys and buttons": [
        (("keyboard", "ps2"), 30, lambda m, down: m.press("a") if down else m.release("a")),
        (("keyboard", "usb"), 30, lambda m, down: (m.press if down else m.release)("a", "usb")),
        (("keyboard", "virtio"), 30,
         lambda m, down: (m.press if down else m.release)("a", "virtio")),
        (("pointer", "ps2"), 272, lambda m, down: m.button("left", down, "ps2")),
        (("pointer", "usb-mouse"), 272, lambda m, down: m.button("left", down, "usb-mouse")),
        (("pointer", "usb-tablet"), 272, lambda m, down: m.button("left", down, "usb-tablet")),
        (("pointer", "virtio-mouse"), 272,
         lambda m, down: m.button("left", down, "virtio-mouse")),
    ],
}

# Time for a backend that has just handled events to settle into its wait:
# libinput's button debouncing runs a timer of a few tens of milliseconds.
SETTLE = 1.0


@pytest.mark.parametrize("abi", ABIS)
@pytest.mark.parametrize("before", list(ACTIVITY))
def test_idle(machine: Machine, nodes: dict, events: NodeReader, start_backend, abi: str,
              before: str) -> None:
    backend: GuestProcess = start_backend()
    for device, code, send in ACTIVITY[before]:
        for down in (True, False):
            send(machine, down)
            events.key(nodes[device], code, int(down))
    if ACTIVITY[before]:
        backend.read_records(2 * len(ACTIVITY[before]))
    time.sleep(SETTLE)
    window = machine.call("emulation.kernel.looks:activity_over", backend.pid, WINDOW,
                          wait=WINDOW)
    assert window["after"] == window["before"], (
        f"the backend was busy while idle for {WINDOW} s: {window}")
    assert window["before"]["threads"] == 2, window


# A burst of key events from a uinput keyboard in the guest: what the
# backend costs per key event, in CPU ticks from /proc, for each ABI on the
# same guest. Reported at the end of the run, not bounded: it is a measure,
# and the guest runs under TCG on a shared machine. The keys go in bursts
# that the kernel's buffer of a reader holds whole (64 events: 16 changes
# and their reports), each once the backend has written the last one's
# records, so that a backend the loaded guest holds back loses none.
BURST_KEYS = 400
KEYS_AT_ONCE = 8
# Generous: the guest runs under TCG, on a machine shared with other work.
RECORDS_TIMEOUT = 120.0


@pytest.mark.parametrize("abi", ABIS)
def test_a_burst_of_keys_gives_every_record(machine: Machine, start_backend, costs: dict,
                                             abi: str) -> None:
    typist = Typist(machine, "Tapolux Burst Keyboard")
    try:
        backend: GuestProcess = start_backend()
        machine.wait_ready(backend, [typist.node])
        codes = letters(BURST_KEYS)
        records = []
        before = machine.activity(backend)
        for first in range(0, BURST_KEYS, KEYS_AT_ONCE):
            keys = codes[first:first + KEYS_AT_ONCE]
            typist.play(taps(keys))
            records += backend.read_records(2 * len(keys), timeout=RECORDS_TIMEOUT)
        after = machine.activity(backend)
    finally:
        typist.close()
    assert [(r["key_code"], r["state_name"]) for r in records] == [
        (code, state) for code in codes for state in ("PRESSED", "RELEASED")]
    assert after["threads"] == 2, after
    costs[abi] = (after["ticks"] - before["ticks"], 2 * BURST_KEYS)
