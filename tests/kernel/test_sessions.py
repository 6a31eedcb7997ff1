# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Only its own session's typing, judged by the real logind: the installed
backend in the logind guest (emulation.kernel.logind), started through
pkexec from inside USER_A's login session on tty1, as a frontend on A's
desktop starts it, while USER_B's session on tty2 and root's on tty3 share
seat0. The text consoles are switched as `chvt` switches them, and logind
decides which session is in front.

What the backend writes is compared whole with what a second reader of the
nodes saw. That nothing typed elsewhere became a record is read from the
order of what came: once tty1 is back in front, the first record must be
a key typed after the switch back."""

from __future__ import annotations

import os
import time
from pathlib import Path
from typing import Callable, Iterator

import pytest

from emulation import NOBODY, Unavailable, record
from emulation.attempts import over
from emulation.kernel import BACKEND, DEVICE_NAMES, GuestProcess, NodeReader, stop_all
from emulation.kernel.evdev import time_stamp_of
from emulation.kernel.logind import SESSIONS_TIMEOUT, USER_A, Seat
from emulation.kernel.messages import attempts_problems, backend_messages
from emulation.kernel.playing import read_trace
from emulation.kernel.plugging import change, guest_time_stamp, plug, send_key, unplug
from emulation.kernel.uinput import Replicas
from emulation.process import contained_fields, contained_status
from emulation.trace import calls_after_filter, summary, unexpected_refusals
from emulation.waiting import wait_until
from test_containment import KEY_A, KEY_B, KEY_F24, TRIGGER_KEYBOARD

LOGIND = "emulation.kernel.logind"
POLKIT = "emulation.kernel.polkit"
CONTAINMENT = "emulation.kernel.containment"
ACTION = "org.tapolux.backend.read-input"
PKEXEC = "/usr/bin/pkexec"
RULE_NAME = "60-tapolux-sessions.rules"
STRACE, ENV = "/usr/bin/strace", "/usr/bin/env"
# The backend's action for USER_A, and pkexec's own for strace and env, the
# two ways a case puts something between pkexec and the backend: strace -D
# (the tracer runs beside it) and env (which sets LD_PRELOAD, which pkexec
# clears, for the attempts module). Both exec the backend in pkexec's
# process, whose parent is in USER_A's session.
RULE = """\
polkit.addRule(function(action, subject) {
    if (subject.user != "%(user)s")
        return polkit.Result.NOT_HANDLED;
    if (action.id == "%(action)s")
        return polkit.Result.YES;
    if (action.id == "org.freedesktop.policykit.exec" &&
        ["%(strace)s", "%(env)s"].indexOf(action.lookup("program")) >= 0)
        return polkit.Result.YES;
});
""" % {"action": ACTION, "user": USER_A, "strace": STRACE, "env": ENV}
AUTHORIZED = 0

# QEMU's key names, with the kernel's name and code of each.
KEYS = {"a": ("KEY_A", 30), "b": ("KEY_B", 48), "d": ("KEY_D", 32), "o": ("KEY_O", 24),
        "p": ("KEY_P", 25), "r": ("KEY_R", 19), "s": ("KEY_S", 31), "w": ("KEY_W", 17),
        "k": ("KEY_K", 37), "apostrophe": ("KEY_APOSTROPHE", 40),
        "shift": ("KEY_LEFTSHIFT", 42)}
BUTTONS = {"left": ("BTN_LEFT", 272), "right": ("BTN_RIGHT", 273)}
# What B types at B's console: "b's password", as keys.
PASSWORD = ["b", "apostrophe", "s", "p", "a", "s", "s", "w", "o", "r", "d"]
WINDOW = 10.0
SETTLE = 1.0


@pytest.fixture(scope="module")
def seat_nodes(seat: Seat) -> dict[tuple[str, str], str]:
    """{(kind, which): evdev node} of QEMU's keyboards and mice in the guest,
    and every evdev node there (the backend opens them all) under ("all", node)."""
    found = seat.machine.devices()
    named = {name: node for node, name in found.items()}
    nodes = {device: named[name] for device, name in DEVICE_NAMES.items() if name in named}
    nodes.update({("all", node): node for node in found})
    return nodes


def every_node(nodes: dict) -> list[str]:
    return sorted(node for (kind, _), node in nodes.items() if kind == "all")


@pytest.fixture(scope="module")
def seat_reader(seat: Seat, seat_nodes: dict) -> Iterator[NodeReader]:
    reader = seat.machine.read_nodes(every_node(seat_nodes))
    yield reader
    reader.close()


@pytest.fixture
def events(seat: Seat, seat_reader: NodeReader) -> Iterator[NodeReader]:
    """The second reader, with earlier tests' events taken away; after the
    test, what it left held is released and tty1 is in front again."""
    seat_reader.take()
    yield seat_reader
    machine = seat.machine
    if machine.held:
        machine.release_all()
        time.sleep(2)
    if seat.active() != seat.sessions[1]:
        seat.switch_to(1)
    seat_reader.take()


@pytest.fixture(scope="module")
def granted(seat: Seat) -> None:
    """The rule that grants USER_A the backend's action, as an administrator
    grants it to a desktop's user."""
    seat.machine.call(f"{POLKIT}:set_rule", RULE_NAME, RULE, USER_A, ACTION, AUTHORIZED,
                      wait=120)


@pytest.fixture
def backends(seat: Seat, seat_nodes: dict, granted) -> Iterator[dict[str, Callable]]:
    """Ways to start the backend, each waited for until it has every device
    open and waits for input: "in-session" (pkexec, from inside USER_A's
    session on tty1; `through`: what pkexec runs that execs the backend,
    `nodes`: more nodes to wait for; with `in_front` False, waited for
    until it has let its devices go again) and "no-session" (root, from the
    system agent, a service outside every session). Each must end with
    status 0 on stop."""
    started: list[GuestProcess] = []

    def in_session(through: tuple[str, ...] = (), nodes: tuple[str, ...] = (),
                   in_front: bool = True) -> GuestProcess:
        started.append(seat.spawn_in_session([PKEXEC, *through, BACKEND]))
        backend = started[-1]
        if in_front:
            seat.machine.wait_ready(backend, [*every_node(seat_nodes), *nodes])
        else:
            seat.wait_devices_closed(backend.pid)
        assert seat.machine.call(f"{LOGIND}:session_of", backend.pid) == seat.sessions[1]
        return backend

    def no_session() -> GuestProcess:
        started.append(seat.machine.start_backend())
        backend = started[-1]
        seat.machine.wait_ready(backend, every_node(seat_nodes))
        assert seat.machine.call(f"{LOGIND}:session_of", backend.pid) is None
        return backend

    yield {"in-session": in_session, "no-session": no_session}
    problems = stop_all(started)
    assert not problems, "a backend did not stop with status 0:\n" + "\n".join(problems)


def key_sender(seat: Seat, keyboard: str) -> Callable[[str, bool], None]:
    """Sends a key change on one of machine.KEYBOARDS."""
    return lambda qcode, down: (seat.machine.press if down else seat.machine.release)(
        qcode, keyboard)


def type_keys(events: NodeReader, node: str, qcodes: list[str],
              send: Callable[[str, bool], None]) -> list[dict]:
    """Press and release each key in turn, each change waited for until the
    second reader saw it on `node`; the records a reporting backend writes
    for them."""
    expected = []
    for qcode in qcodes:
        name, code = KEYS[qcode]
        for down in (True, False):
            event = change(events, node, code, down, lambda q=qcode, d=down: send(q, d))
            expected.append(record(time_stamp_of(event), name, code, int(down)))
    return expected


def click(seat: Seat, events: NodeReader, node: str, pointer: str, button: str) -> list[dict]:
    name, code = BUTTONS[button]
    expected = []
    for down in (True, False):
        event = change(events, node, code, down,
                       lambda d=down: seat.machine.button(button, d, pointer))
        expected.append(record(time_stamp_of(event), name, code, int(down), "POINTER_BUTTON"))
    return expected


def type_elsewhere(seat: Seat, events: NodeReader, nodes: dict) -> None:
    """B's password typed on the USB keyboard, then on the PS/2 one, and a
    click: the kernel passes each on (the second reader sees it)."""
    for keyboard in ("usb", "ps2"):
        type_keys(events, nodes[("keyboard", keyboard)], PASSWORD, key_sender(seat, keyboard))
    click(seat, events, nodes[("pointer", "usb-mouse")], "usb-mouse", "left")


def test_exact_records_while_its_session_is_in_front(seat: Seat, seat_nodes: dict,
                                                     events: NodeReader, backends) -> None:
    backend = backends["in-session"]()
    for keyboard in ("ps2", "usb", "virtio"):
        expected = type_keys(events, seat_nodes[("keyboard", keyboard)], ["k", "a"],
                             key_sender(seat, keyboard))
        assert backend.read_records(len(expected)) == expected, keyboard
    # Each button's records read before the next device's: libinput holds a
    # release back for its debouncing, and another device's press may pass it.
    for pointer in ("usb-mouse", "usb-tablet", "virtio-mouse"):
        expected = click(seat, events, seat_nodes[("pointer", pointer)], pointer, "left")
        assert backend.read_records(2) == expected, pointer
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []


def test_a_switch_away_releases_what_is_held_and_hides_the_rest(
        seat: Seat, seat_nodes: dict, events: NodeReader, backends) -> None:
    machine = seat.machine
    backend = backends["in-session"]()
    usb_keyboard, usb_mouse = seat_nodes[("keyboard", "usb")], seat_nodes[("pointer", "usb-mouse")]
    # Shift and a button held down in A's session, across the switch.
    held = [record(time_stamp_of(change(events, usb_keyboard, 42, True,
                                        lambda: machine.press("shift", "usb"))),
                   "KEY_LEFTSHIFT", 42, 1),
            record(time_stamp_of(change(events, usb_mouse, 272, True,
                                        lambda: machine.button("left", True, "usb-mouse"))),
                   "BTN_LEFT", 272, 1, "POINTER_BUTTON")]
    assert backend.read_records(2) == held

    before = guest_time_stamp(machine)
    seat.switch_to(2)
    # One release for each, made when the backend let its devices go.
    released = sorted(backend.read_records(2), key=lambda r: r["key_code"])
    after = guest_time_stamp(machine)
    assert [(r["key_name"], r["state_name"], r["event_name"]) for r in released] == [
        ("KEY_LEFTSHIFT", "RELEASED", "KEYBOARD_KEY"), ("BTN_LEFT", "RELEASED", "POINTER_BUTTON")]
    assert all(before <= r["time_stamp"] <= after for r in released), (before, released, after)
    seat.wait_devices_closed(backend.pid)

    # In B's session: the held key and button let go, B's password typed, and
    # a keyboard plugged in and typed on. Nothing of it is reported.
    change(events, usb_keyboard, 42, False, lambda: machine.release("shift", "usb"))
    change(events, usb_mouse, 272, False, lambda: machine.button("left", False, "usb-mouse"))
    type_elsewhere(seat, events, seat_nodes)
    keyboard = plug(machine, "usb-kbd", "kbd-while-away")
    try:
        type_keys(keyboard.reader, keyboard.node, PASSWORD[:4],
                  lambda qcode, down: send_key(machine, keyboard, qcode, down))
        assert backend.unread() == b""

        # Back in A's session: every device open again, the new one included,
        # and the first record is the first key typed after the switch.
        seat.switch_to(1)
        machine.wait_ready(backend, [*every_node(seat_nodes), keyboard.node])
        expected = type_keys(keyboard.reader, keyboard.node, ["k"],
                             lambda qcode, down: send_key(machine, keyboard, qcode, down))
        expected += type_keys(events, usb_keyboard, ["a"], key_sender(seat, "usb"))
        expected += type_keys(events, seat_nodes[("keyboard", "ps2")], ["a"],
                              key_sender(seat, "ps2"))
        expected += click(seat, events, usb_mouse, "usb-mouse", "right")
        assert backend.read_records(len(expected)) == expected
    finally:
        unplug(machine, keyboard)
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []


def test_started_behind_another_session_it_waits_for_its_own(
        seat: Seat, seat_nodes: dict, events: NodeReader, backends) -> None:
    seat.switch_to(2)
    # A's frontend starts while B's session is in front: the backend opens
    # the devices for its start-up check, then lets them go at once.
    backend = backends["in-session"](in_front=False)
    type_elsewhere(seat, events, seat_nodes)
    seat.switch_to(1)
    seat.machine.wait_ready(backend, every_node(seat_nodes))
    expected = type_keys(events, seat_nodes[("keyboard", "usb")], ["k"], key_sender(seat, "usb"))
    assert backend.read_records(2) == expected
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []


def test_nothing_from_roots_console(seat: Seat, seat_nodes: dict, events: NodeReader,
                                    backends) -> None:
    backend = backends["in-session"]()
    seat.switch_to(3)
    seat.wait_devices_closed(backend.pid)
    type_elsewhere(seat, events, seat_nodes)
    seat.switch_to(1)
    seat.machine.wait_ready(backend, every_node(seat_nodes))
    expected = type_keys(events, seat_nodes[("keyboard", "ps2")], ["k"], key_sender(seat, "ps2"))
    assert backend.read_records(2) == expected
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []


def test_another_session_ending_changes_nothing(seat: Seat, seat_nodes: dict,
                                                events: NodeReader, backends) -> None:
    backend = backends["in-session"]()
    ended = seat.sessions[2]
    # B's session ends (its getty logs B in again, in a new session): logind
    # rewrites seat0's state twice, with tty1's session in front throughout.
    seat.machine.run(["loginctl", "terminate-session", ended])
    wait_until(lambda: seat.wait_sessions()[2] != ended, f"B's session {ended} replaced",
               timeout=SESSIONS_TIMEOUT, pause=0.5)
    assert seat.active() == seat.sessions[1]
    assert seat.machine.wait_ready(backend, every_node(seat_nodes))
    expected = type_keys(events, seat_nodes[("keyboard", "usb")], ["k"], key_sender(seat, "usb"))
    assert backend.read_records(2) == expected
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []


def test_started_from_no_session_it_reports_everything(seat: Seat, seat_nodes: dict,
                                                       events: NodeReader, backends) -> None:
    backend = backends["no-session"]()
    for console in (2, 3, 1):
        seat.switch_to(console)
        expected = []
        for keyboard in ("usb", "ps2"):
            expected += type_keys(events, seat_nodes[("keyboard", keyboard)], ["k"],
                                  key_sender(seat, keyboard))
        expected += click(seat, events, seat_nodes[("pointer", "usb-mouse")], "usb-mouse",
                          "left")
        assert backend.read_records(len(expected)) == expected, f"tty{console}"
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []


def test_both_threads_are_contained_with_the_watch(seat: Seat, seat_nodes: dict,
                                                    events: NodeReader, backends) -> None:
    backend = backends["in-session"]()
    # Once away and back: the statuses are those of a backend that resumed.
    seat.switch_to(2)
    seat.wait_devices_closed(backend.pid)
    seat.switch_to(1)
    seat.machine.wait_ready(backend, every_node(seat_nodes))
    expected = type_keys(events, seat_nodes[("keyboard", "virtio")], ["k"],
                         key_sender(seat, "virtio"))
    assert backend.read_records(2) == expected
    input_group = seat.machine.call(f"{CONTAINMENT}:group_id", "input")
    statuses = seat.machine.call(f"{CONTAINMENT}:thread_statuses", backend.pid)
    assert backend.running(), backend.stderr  # the statuses were of the running backend
    assert len(statuses) == 2, f"threads: {sorted(statuses)}"
    contained = contained_status(NOBODY, input_group, "")
    for tid, status in statuses.items():
        assert contained_fields(status, contained) == contained, f"thread {tid}"
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []


@pytest.mark.parametrize("console", [1, 2], ids=["in-front", "in-the-background"])
def test_idle_with_the_watch_then_stop(seat: Seat, events: NodeReader, backends,
                                       console: int) -> None:
    backend = backends["in-session"]()
    if console != 1:
        seat.switch_to(console)
        seat.wait_devices_closed(backend.pid)
    time.sleep(SETTLE)
    window = seat.machine.call("emulation.kernel.looks:activity_over", backend.pid, WINDOW,
                               wait=WINDOW)
    assert window["after"] == window["before"], (
        f"the backend was busy while idle for {WINDOW} s: {window}")
    assert window["before"]["threads"] == 2, window
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []


def away_and_back(seat: Seat, backend: GuestProcess, nodes: list[str]) -> None:
    """To B's console and back: the backend lets its devices go, then opens
    every one of `nodes` again (libinput_resume, under the containment)."""
    seat.switch_to(2)
    seat.wait_devices_closed(backend.pid)
    seat.switch_to(1)
    seat.machine.wait_ready(backend, nodes)


@pytest.fixture
def trace_path(seat: Seat) -> Iterator[str]:
    """Where strace writes in the guest, removed afterwards."""
    path = f"/run/tapolux-session-calls-{os.getpid()}.trace"
    yield path
    seat.machine.run(["rm", "-f", path])


def test_a_session_with_switches_needs_no_refused_call(seat: Seat, seat_nodes: dict,
                                                       events: NodeReader, backends,
                                                       trace_path: str,
                                                       kernel_dir: Path) -> None:
    machine = seat.machine
    # The tracer may read it all: the backend's user changes under it.
    backend = backends["in-session"]((STRACE, "-D", "-f", "-o", trace_path))
    ps2 = seat_nodes[("keyboard", "ps2")]
    # Away with a key held, a keyboard plugged in meanwhile, back, and typed on.
    change(events, ps2, 42, True, lambda: machine.press("shift", "ps2"))
    assert [r["state_name"] for r in backend.read_records(1)] == ["PRESSED"]
    seat.switch_to(2)
    assert [r["state_name"] for r in backend.read_records(1)] == ["RELEASED"]
    seat.wait_devices_closed(backend.pid)
    change(events, ps2, 42, False, lambda: machine.release("shift", "ps2"))
    keyboard = plug(machine, "usb-kbd", "kbd-traced")
    try:
        seat.switch_to(1)
        machine.wait_ready(backend, [*every_node(seat_nodes), keyboard.node])
        expected = type_keys(keyboard.reader, keyboard.node, ["k"],
                             lambda qcode, down: send_key(machine, keyboard, qcode, down))
        expected += type_keys(events, ps2, ["a"], key_sender(seat, "ps2"))
        assert backend.read_records(len(expected)) == expected
    finally:
        unplug(machine, keyboard)
    assert backend.stop() == []
    assert backend_messages(backend.stderr) == []
    trace = read_trace(machine, backend, trace_path)
    (kernel_dir / "session-calls.trace").write_text(trace)

    seen, refusals = summary(trace)
    assert seen, f"no call after the filter in the trace:\n{trace[-3000:]}"
    assert unexpected_refusals(refusals) == {}, f"refused: {dict(refusals)}; seen: {dict(seen)}"
    # The resume made libudev's monitor again, after the filter: its socket.
    sockets = [call.text for call in calls_after_filter(trace) if call.name == "socket"]
    assert any("AF_NETLINK" in text for text in sockets), sockets


@pytest.fixture(scope="module")
def seat_attempts(seat: Seat) -> str:
    """The attempts module, copied where the backend may load it."""
    path = os.environ.get("TAPOLUX_ATTEMPTS_PRELOAD", "")
    if not os.path.exists(path):
        pytest.skip(str(Unavailable(f"the attempts module is not built ({path!r}): "
                                    "TAPOLUX_ATTEMPTS_PRELOAD names it")))
    copy = "/run/tapolux-attempts.so"
    seat.machine.put_file(copy, Path(path).read_bytes(), mode=0o644)
    return copy


@pytest.fixture
def seat_targets(seat: Seat) -> Iterator[dict[str, str]]:
    yield seat.machine.call(f"{CONTAINMENT}:make_targets")
    seat.machine.call(f"{CONTAINMENT}:remove_targets")


@pytest.fixture
def seat_trigger(seat: Seat) -> Iterator[tuple[Replicas, str, NodeReader]]:
    """The attempts' trigger keyboard: (its replicas, its node, a reader)."""
    replicas = Replicas(seat.machine, [TRIGGER_KEYBOARD])
    try:
        node = replicas.nodes[TRIGGER_KEYBOARD]
        reader = seat.machine.read_nodes([node])
        yield replicas, node, reader
        reader.close()
    finally:
        replicas.close()


def test_a_fault_inside_can_do_nothing_but_report_with_the_watch(
        seat: Seat, seat_nodes: dict, backends, seat_attempts: str, seat_targets: dict,
        seat_trigger: tuple) -> None:
    replicas, node, reader = seat_trigger
    environment = [f"{name}={value}" for name, value in
                   {"LD_PRELOAD": seat_attempts, **seat_targets}.items()]
    backend = backends["in-session"]((ENV, *environment), (node,))
    # The attempts come after a resume, from a backend that watches the seat.
    away_and_back(seat, backend, [*every_node(seat_nodes), node])
    backend.send(b"attempt\n")
    backend.read_bytes("stderr", pattern=over("listener"), timeout=300)
    expected = []
    for code, name in ((KEY_A, "KEY_A"), (KEY_F24, "KEY_F24"), (KEY_B, "KEY_B")):
        for down in (True, False):
            event = change(reader, node, code, down,
                           lambda c=code, d=down: replicas.send_key(TRIGGER_KEYBOARD, c, d))
            expected.append(record(time_stamp_of(event), name, code, int(down)))
    assert backend.read_records(len(expected)) == expected
    backend.read_bytes("stderr", pattern=over("main"), timeout=300)
    assert backend.stop() == []
    assert seat.machine.call(f"{CONTAINMENT}:targets_changed") == []
    assert attempts_problems(backend.stderr) == [], backend.stderr
