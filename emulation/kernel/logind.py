# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The logind guest: the kernel tier's guest booted with systemd as PID 1
(logind-init), so that systemd-logind keeps seat0's sessions as on a
desktop, with login sessions on tty1 (USER_A), tty2 (USER_B) and tty3
(root), and tty1 in front.

Guest side (the host calls these through the system agent,
Machine.call("emulation.kernel.logind:...")): logind's own state files
under /run/systemd, which the backend's sd-login reads too, and the switch
between text consoles, as `chvt` makes it (VT_ACTIVATE, then VT_WAITACTIVE
on /dev/tty0).

Host side: `Seat`, the booted guest with its second agent, which runs as
USER_A inside the session on tty1: what that agent starts is in USER_A's
session, as a frontend on USER_A's desktop would be.
"""

from __future__ import annotations

import fcntl
import os
import re
import shutil
import tempfile
import time
from pathlib import Path
from typing import Any, Sequence

from .. import process
from ..testbed import Unavailable
# From the package, which names them wherever in it they are defined.
from . import Agent, GuestProcess, Machine

HERE = Path(__file__).resolve().parent

# The users of the sessions, and the port of the session's agent: logind-init
# makes them.
USER_A, USER_B, ROOT = "tapolux-a", "tapolux-b", "root"
SESSION_PORT = "org.tapolux.session"
# Which user logs in on which text console.
LOGINS = {1: USER_A, 2: USER_B, 3: ROOT}

SEATS = Path("/run/systemd/seats")
SESSIONS = Path("/run/systemd/sessions")
VT_ACTIVATE, VT_WAITACTIVE = 0x5606, 0x5607

# How long the sessions may take to come up after the system agent answers
# (agetty, login, pam_systemd, logind; under TCG on a busy machine), and a
# switch to take effect in logind's state.
SESSIONS_TIMEOUT = 300.0
SWITCH_TIMEOUT = 60.0


# --- guest side ---------------------------------------------------------------------


def read_state(path: Path) -> dict[str, str]:
    """A logind state file's KEY=value lines; {} while it is not there (logind
    replaces it by a rename, so a reader never sees half of one)."""
    try:
        text = path.read_text()
    except FileNotFoundError:
        return {}
    return dict(line.split("=", 1) for line in text.splitlines()
                if "=" in line and not line.startswith("#"))


def seat(name: str = "seat0") -> dict[str, str]:
    """The seat's state: ACTIVE= (its active session), ACTIVE_UID=, SESSIONS=..."""
    return read_state(SEATS / name)


def sessions() -> dict[str, dict[str, str]]:
    """{session id: its state} of every session logind keeps (USER=, VTNR=,
    ACTIVE=, STATE=, ...)."""
    if not SESSIONS.is_dir():
        return {}
    found = {}
    for path in SESSIONS.iterdir():
        if not path.name.endswith(".ref"):
            state = read_state(path)
            if state:
                found[path.name] = state
    return found


def login_sessions() -> dict[int, str]:
    """{console number: session id} of the logins of LOGINS that logind has
    as sessions of seat0, each of its own user."""
    found = {}
    for session_id, state in sessions().items():
        number = int(state.get("VTNR", "0") or 0)
        if (state.get("SEAT") == "seat0" and LOGINS.get(number) == state.get("USER")
                and state.get("STATE") in ("active", "online")):
            found[number] = session_id
    return found


def wait_sessions(timeout: float = SESSIONS_TIMEOUT) -> dict[str, Any]:
    """Wait until every login of LOGINS is a session of seat0 and tty1's is
    the active one; {"sessions": {console: id}, "seat": seat0's state,
    "seconds": how long it took}."""
    started = time.monotonic()
    while True:
        found = login_sessions()
        if len(found) == len(LOGINS) and seat().get("ACTIVE") == found[1]:
            return {"sessions": {str(number): session_id
                                 for number, session_id in sorted(found.items())},
                    "seat": seat(), "seconds": time.monotonic() - started}
        if time.monotonic() - started > timeout:
            raise TimeoutError(f"the logins {LOGINS} are not all sessions of seat0 with "
                               f"tty1's active within {timeout} s: sessions {sessions()}, "
                               f"seat0 {seat()}")
        time.sleep(0.2)


def switch_to(number: int, timeout: float = SWITCH_TIMEOUT) -> dict[str, str]:
    """Bring text console `number` to the front, as `chvt` does, and wait
    until logind has made its session seat0's active one; seat0's state."""
    session_id = login_sessions()[number]
    descriptor = os.open("/dev/tty0", os.O_RDWR | os.O_NOCTTY)
    try:
        fcntl.ioctl(descriptor, VT_ACTIVATE, number)
        fcntl.ioctl(descriptor, VT_WAITACTIVE, number)
    finally:
        os.close(descriptor)
    deadline = time.monotonic() + timeout
    while seat().get("ACTIVE") != session_id:
        if time.monotonic() > deadline:
            raise TimeoutError(f"tty{number}'s session {session_id} is not seat0's active "
                               f"one {timeout} s after the switch: seat0 {seat()}")
        time.sleep(0.05)
    return seat()


def session_of(pid: int) -> str | None:
    """The login session that process `pid` belongs to, from its cgroup
    (as sd_pid_get_session finds it): the id of its session-ID.scope."""
    cgroup = Path(f"/proc/{pid}/cgroup").read_text()
    match = re.search(r"/session-([^/.]+)\.scope$", cgroup, re.MULTILINE)
    return match[1] if match else None


def wait_devices_closed(pid: int, timeout: float = SWITCH_TIMEOUT) -> None:
    """Wait until backend `pid` runs both its threads, has no evdev node
    open and sleeps in its wait again: a backend past its start-up (the
    listener thread starts after it) that has let its devices go
    (libinput_suspend closes every one)."""
    deadline = time.monotonic() + timeout
    while True:
        threads = process.threads(pid)
        if not threads:
            raise ProcessLookupError(f"{pid} ended while its devices were awaited closed")
        opened = [path for path in process.open_files(pid) if path.startswith("/dev/input/")]
        if len(threads) >= 2 and not opened and process.waiting_in_poll(pid):
            return
        if time.monotonic() > deadline:
            raise TimeoutError(f"{pid} still has {opened} open {timeout} s on")
        time.sleep(0.05)


# --- host side ----------------------------------------------------------------------

# What the logind guest runs from this machine's root, beyond what
# machine.check_tools asks for: {path: the package that has it}.
NEEDED = {"/lib/systemd/systemd": "systemd", "/lib/systemd/systemd-logind": "systemd",
          "/usr/bin/pkexec": "pkexec", "/usr/lib/polkit-1/polkitd": "polkitd",
          "/usr/bin/dbus-daemon": "dbus"}


def check_tools() -> None:
    """Raise Unavailable unless this machine has what the logind guest runs:
    systemd with logind, pam_systemd in the console logins' PAM stack,
    polkit and pkexec."""
    for path, package in NEEDED.items():
        if not os.path.exists(path):
            raise Unavailable(f"{path} not found (apt-get install {package})")
    if "pam_systemd.so" not in Path("/etc/pam.d/common-session").read_text():
        raise Unavailable("pam_systemd is not in /etc/pam.d/common-session "
                          "(apt-get install libpam-systemd)")


def session_port_args(path: str) -> list[str]:
    """QEMU's arguments for the session agent's port, on the machine's
    virtio-serial bus, served at the host's unix socket `path`."""
    return ["-chardev", f"socket,id=session-agent,path={path},server=on,wait=off",
            "-device", f"virtserialport,bus=agent-serial.0,chardev=session-agent,"
                       f"name={SESSION_PORT}"]


class Seat:
    """The logind guest, booted: `machine` (its system agent runs as root,
    outside every session), `agent` (the session agent, USER_A's, inside the
    session on tty1), `sessions` ({console number: session id}), and
    `boot_seconds` (QEMU's start to every session up).

    Boots in the constructor; `close()` (or leaving the `with` block) ends it.
    """

    def __init__(self, guest: str | Path, stage: str | Path, console_log: str | Path,
                 extra_args: Sequence[str] = ()) -> None:
        started = time.monotonic()
        self.folder = tempfile.mkdtemp(prefix="tapolux-seat-")
        port = os.path.join(self.folder, "session")
        self.machine = Machine(guest, stage, console_log, init=HERE / "logind-init",
                               extra_args=[*session_port_args(port), *extra_args])
        self.agent: Agent | None = None
        self.sessions: dict[int, str] = {}
        try:
            self.wait_sessions()
            self.agent = Agent(port, SESSIONS_TIMEOUT)
        except BaseException as error:
            self.close()
            raise AssertionError(f"the logind guest's sessions did not come up: {error}\n"
                                 f"{self.machine.console_tail()}") from error
        self.boot_seconds = time.monotonic() - started

    def __enter__(self) -> Seat:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def wait_sessions(self) -> dict[int, str]:
        """Wait until every login is a session with tty1's in front (after a
        session ended, until its getty has logged the user in again); the
        sessions, kept in `sessions`."""
        found = self.machine.call(f"{__name__}:wait_sessions", wait=SESSIONS_TIMEOUT)
        self.sessions = {int(number): session for number, session
                         in found["sessions"].items()}
        return self.sessions

    def switch_to(self, number: int) -> dict[str, str]:
        """`chvt number`, waited for until logind has its session in front;
        seat0's state then."""
        return self.machine.call(f"{__name__}:switch_to", number, wait=SWITCH_TIMEOUT)

    def active(self) -> str:
        """seat0's active session."""
        return self.machine.call(f"{__name__}:seat")["ACTIVE"]

    def spawn_in_session(self, argv: Sequence[str]) -> GuestProcess:
        """Start a program from inside USER_A's session on tty1, as USER_A,
        with piped streams."""
        assert self.agent is not None
        return GuestProcess(self.agent, argv)

    def wait_devices_closed(self, pid: int) -> None:
        self.machine.call(f"{__name__}:wait_devices_closed", pid, wait=SWITCH_TIMEOUT)

    def close(self) -> None:
        if self.agent is not None:
            self.agent.close()
        self.machine.close()
        shutil.rmtree(self.folder, ignore_errors=True)
