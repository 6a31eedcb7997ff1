# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The backend started as a frontend starts it on a desktop: by an
unprivileged user, through pkexec, with pipes on its three streams, the
installed polkit action deciding. polkitd runs in the guest with a rule that
grants the action to one user (the guest has no login sessions, so without a
rule nobody gets it).

pkexec runs the backend in its own process (it execs the program once polkit
said yes), so what the frontend started is the backend itself: the same pid,
the same pipes, and its status is the backend's, unless pkexec refused, in
which case it is pkexec's own 126 or 127 and no backend ever ran."""

from __future__ import annotations

import base64
import json
import re
import signal
from pathlib import Path
from typing import Callable, Iterator

import pytest

from emulation import EXIT_TIMEOUT, NOBODY, record
from emulation.kernel import (BACKEND, SOURCE_ROOT, GuestProcess, Machine, NodeReader,
                              stop_all)
from emulation.kernel.abis import ABIS, NATIVE
from emulation.kernel.evdev import EV_KEY, time_stamp_of
from emulation.process import contained_fields, contained_status

POLKIT = "emulation.kernel.polkit"
CONTAINMENT = "emulation.kernel.containment"
ACTION = "org.tapolux.backend.read-input"
PKEXEC = "/usr/bin/pkexec"
DISMISSING_AGENT = SOURCE_ROOT / "emulation" / "kernel" / "dismissing_agent.py"

# The desktop's user whom the rule lets through, and a user it does not name.
USER = "tapolux-desktop"
OTHER = "tapolux-other"
# A user for whom the rule asks an administrator's password, as the action's
# default does in an active session.
ASKED = "tapolux-asked"

RULE_NAME = "60-tapolux-test.rules"
RULE = """\
polkit.addRule(function(action, subject) {
    if (action.id == "%(action)s" && subject.user == "%(user)s")
        return polkit.Result.YES;
    if (action.id == "%(action)s" && subject.user == "%(asked)s")
        return polkit.Result.AUTH_ADMIN;
});
""" % {"action": ACTION, "user": USER, "asked": ASKED}
AUTHORIZED, NOT_AUTHORIZED = 0, 1

NOT_AUTHORIZED_MESSAGE = ("Error executing command as another user: Not authorized\n\n"
                          "This incident has been reported.\n")
VERSION = re.search(r"version : '([^']+)'", (SOURCE_ROOT / "meson.build").read_text())[1]


@pytest.fixture(scope="module")
def polkit(machine: Machine) -> Iterator[dict[str, list[int]]]:
    """The system bus, polkitd and the users, with no rule of ours:
    {user: [uid, gid]}."""
    ids = machine.call(f"{POLKIT}:start", [USER, OTHER, ASKED], wait=120)
    try:
        yield ids
    finally:
        machine.call(f"{POLKIT}:stop", wait=60)


@pytest.fixture(scope="module")
def granted(machine: Machine, polkit: dict[str, list[int]]) -> Iterator[None]:
    """The rule in place (polkitd reloads its rules in a few seconds: once
    for the module)."""
    machine.call(f"{POLKIT}:set_rule", RULE_NAME, RULE, USER, ACTION, AUTHORIZED, wait=120)
    try:
        yield
    finally:
        machine.call(f"{POLKIT}:set_rule", RULE_NAME, None, USER, ACTION, NOT_AUTHORIZED,
                     wait=120)


@pytest.fixture
def without_rule(machine: Machine, granted) -> Iterator[None]:
    """The rule taken away for one test, and put back after it."""
    machine.call(f"{POLKIT}:set_rule", RULE_NAME, None, USER, ACTION, NOT_AUTHORIZED, wait=120)
    try:
        yield
    finally:
        machine.call(f"{POLKIT}:set_rule", RULE_NAME, RULE, USER, ACTION, AUTHORIZED, wait=120)


@pytest.fixture
def pkexec(machine: Machine, polkit: dict[str, list[int]]) -> Iterator[Callable[..., GuestProcess]]:
    """A function that runs `pkexec <program> <args>` as a user, with pipes,
    as a frontend does. At the end of the test whatever still runs must end
    with status 0 on `stop\\n`, and no backend may be left in the guest."""
    started: list[GuestProcess] = []

    def run(user: str = USER, program: str = BACKEND, args: tuple[str, ...] = ()) -> GuestProcess:
        uid, gid = polkit[user]
        started.append(machine.spawn([PKEXEC, program, *args], user=uid, group=gid))
        return started[-1]

    yield run
    problems = stop_all(started)
    assert not problems, "pkexec did not end with status 0 on stop:\n" + "\n".join(problems)
    assert backends(machine) == [], "a backend outlived its test"


def whole_stdout(machine: Machine, program: GuestProcess) -> bytes:
    """Everything `program` wrote on standard output, once it has ended."""
    answer = machine.request("read", wait=EXIT_TIMEOUT, handle=program.handle, stream="stdout",
                             to_end=True, timeout=EXIT_TIMEOUT)
    assert answer["met"], "standard output did not end"
    return base64.b64decode(answer["data"])


def backends(machine: Machine) -> list[int]:
    """The backend processes running in the guest."""
    return machine.call(f"{POLKIT}:running", BACKEND)


def start_contained(machine: Machine, nodes: dict, pkexec) -> GuestProcess:
    """The backend started through pkexec by USER, once it has every device
    open and waits for input."""
    backend = pkexec()
    machine.wait_ready(backend, sorted(nodes.values()))
    return backend


def type_keys(machine: Machine, events: NodeReader, node: str,
              keys: list[tuple[str, str, int]]) -> list[dict]:
    """Type `keys` (QEMU's name, the kernel's name, code) on the PS/2
    keyboard: the records the backend must write for them, with the time
    stamps a second reader of `node` saw."""
    expected = []
    for qcode, name, code in keys:
        machine.keys([qcode])
        taken = events.take(until={"node": node, "type": EV_KEY, "code": code, "value": 0})
        for value in (1, 0):
            event = next(e for e in taken if e[0] == node and e[3:] == [EV_KEY, code, value])
            expected.append(record(time_stamp_of(event), name, code, value))
    return expected


@pytest.fixture
def action_program(machine: Machine, abi: str, installed_backend: str, kernel_dir: Path,
                   stage: Path) -> Iterator[None]:
    """The backend of the case's ABI at the path the polkit action names, as
    that ABI's package installs it; the guest's own is put back afterwards."""
    if abi == NATIVE:
        yield
        return
    program = BACKEND.lstrip("/")
    machine.put_file(BACKEND, (kernel_dir / f"stage-{abi}" / program).read_bytes(), mode=0o755)
    try:
        yield
    finally:
        machine.put_file(BACKEND, (stage / program).read_bytes(), mode=0o755)


@pytest.mark.parametrize("abi", ABIS)
def test_records_flow_from_a_contained_backend(machine: Machine, nodes: dict,
                                               events: NodeReader, granted, action_program,
                                               pkexec, abi: str) -> None:
    backend = start_contained(machine, nodes, pkexec)
    # pkexec became the backend: no process stands between it and its reader.
    assert machine.call(f"{POLKIT}:executable", backend.pid) == BACKEND
    node = nodes[("keyboard", "ps2")]
    expected = type_keys(machine, events, node, [("t", "KEY_T", 20), ("1", "KEY_1", 2)])
    assert backend.read_records(4) == expected

    input_group = machine.call(f"{CONTAINMENT}:group_id", "input")
    statuses = machine.call(f"{CONTAINMENT}:thread_statuses", backend.pid)
    assert backend.running(), backend.stderr  # the statuses were of the running backend
    assert len(statuses) == 2, f"threads: {sorted(statuses)}"
    expected = contained_status(NOBODY, input_group, "")
    for tid, status in statuses.items():
        assert contained_fields(status, expected) == expected, f"thread {tid}"
    assert backend.stop() == []
    assert backend.stderr == ""


def test_stop_written_before_pkexec_runs_the_backend(machine: Machine, granted,
                                                     pkexec) -> None:
    # polkitd frozen: pkexec waits for its answer and runs nothing until then.
    machine.call(f"{POLKIT}:pause_polkitd", True)
    try:
        backend = pkexec()
        backend.send(b"stop\n")
        assert machine.call(f"{POLKIT}:executable", backend.pid) != BACKEND
    finally:
        machine.call(f"{POLKIT}:pause_polkitd", False)
    assert backend.wait() == 0, backend.stderr
    assert backend.rest() == []
    assert backend.stderr == ""


def test_closing_the_reader_ends_it(machine: Machine, nodes: dict, granted, pkexec) -> None:
    backend = start_contained(machine, nodes, pkexec)
    backend.close_stdout()
    # No key comes: the backend notices the reader's end by itself.
    assert backend.wait() == -signal.SIGPIPE, backend.stderr
    assert backend.stderr == ""
    assert backends(machine) == []


def test_its_user_cannot_signal_it(machine: Machine, nodes: dict, events: NodeReader, granted,
                                   pkexec) -> None:
    backend = start_contained(machine, nodes, pkexec)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL, signal.SIGSTOP):
        assert machine.call(f"{POLKIT}:kill_as", USER, backend.pid, int(signum)) == "EPERM", \
            signum.name
    # Still there, and still reporting.
    node = nodes[("keyboard", "ps2")]
    expected = type_keys(machine, events, node, [("k", "KEY_K", 37)])
    assert backend.read_records(2) == expected
    assert backend.stop() == []


@pytest.mark.parametrize("user, rule", [(OTHER, True), (USER, False)],
                         ids=["another-user", "no-rule"])
def test_a_user_the_rules_do_not_name_gets_no_backend(machine: Machine, request, granted,
                                                      pkexec, user: str, rule: bool) -> None:
    if not rule:
        request.getfixturevalue("without_rule")
    before = backends(machine)
    refused = pkexec(user)
    assert refused.wait() == 127
    assert refused.rest() == []
    assert refused.stderr == NOT_AUTHORIZED_MESSAGE
    assert backends(machine) == before == []


# pkexec's statuses and messages that a frontend must tell from the
# backend's, and the backend's own passed on unchanged.
@pytest.mark.parametrize("user, program, args, status, stdout, stderr", [
    # A person whom the rules ask for a password, with no authentication
    # agent: pkexec tries a text one on a terminal, and there is none.
    (ASKED, BACKEND, (), 127, b"",
     "Error creating textual authentication agent: Error opening current controlling "
     "terminal for the process (`/dev/tty'): No such device or address\n"),
    (USER, BACKEND + "-missing", (), 127, b"",
     f"Error accessing {BACKEND}-missing: No such file or directory\n"),
    (USER, BACKEND, ("--version",), 0, f"{VERSION}\n".encode(), ""),
], ids=["no-agent", "no-program", "backend-version"])
def test_pkexec_statuses(machine: Machine, granted, pkexec, user: str, program: str,
                         args: tuple[str, ...], status: int, stdout: bytes,
                         stderr: str) -> None:
    started = pkexec(user, program, args)
    assert started.wait() == status
    assert whole_stdout(machine, started) == stdout
    assert started.stderr == stderr
    assert backends(machine) == []


def test_a_dismissed_dialog_is_126(machine: Machine, granted, polkit) -> None:
    # The only way to 126: the person asked for a password presses Cancel.
    before = backends(machine)
    uid, gid = polkit[ASKED]
    done = machine.run(["python3", str(DISMISSING_AGENT), str(uid), str(gid), BACKEND])
    assert json.loads(done.stdout) == {
        "status": 126, "stdout": "",
        "stderr": "Error executing command as another user: Request dismissed\n",
        "asked": [ACTION]}
    assert backends(machine) == before == []
