# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Guest side: polkit as a desktop has it, for starting the backend through
pkexec, and the looks at processes that the pkexec cases take. The host
calls these functions through the agent
(Machine.call("emulation.kernel.polkit:...")).

The guest has no systemd and no login sessions: start() brings up the
system bus and polkitd by hand. polkitd must be started as root, since it
drops to its own user itself (started as that user it fails with "Error
clearing groups"). Without a session every subject counts as "any", which
the backend's action refuses; so only a rule in /etc/polkit-1/rules.d lets
a user through, and set_rule() puts one in place or takes it away and waits
until polkitd answers accordingly.
"""

from __future__ import annotations

import contextlib
import os
import pwd
import signal
import subprocess
import time
from pathlib import Path
from typing import Callable


BUS_DIRECTORY = Path("/run/dbus")
POLKITD = "/usr/lib/polkit-1/polkitd"
POLKIT_NAME = "org.freedesktop.PolicyKit1"
RULES = Path("/etc/polkit-1/rules.d")

# pkcheck's statuses (pkcheck(1)).
AUTHORIZED, NOT_AUTHORIZED, CHALLENGE = 0, 1, 2

# What start() brought up, for stop() to take down again.
STARTED: dict[str, list] = {"pids": [], "users": [], "rules": [], "polkitd": []}


def _wait_for(condition: Callable[[], bool], what: str, timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} did not happen within {timeout} s")
        time.sleep(0.1)


def _bus_answers() -> bool:
    return subprocess.run(
        ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
         "org.freedesktop.DBus.GetId"], capture_output=True, check=False).returncode == 0


def _polkit_on_bus() -> bool:
    # Asked without activation: the bus must not start a polkitd of its own.
    done = subprocess.run(
        ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
         "org.freedesktop.DBus.NameHasOwner", f"string:{POLKIT_NAME}"],
        capture_output=True, text=True, check=False)
    return done.returncode == 0 and "boolean true" in done.stdout


def start(users: list[str], timeout: float = 120.0) -> dict[str, list[int]]:
    """The system bus and polkitd (each unless it already runs) and the
    unprivileged `users` (each unless it exists, with a group of its own);
    {user: [uid, gid]}."""
    if not _bus_answers():
        BUS_DIRECTORY.mkdir(parents=True, exist_ok=True)
        # A bus that is gone may have left its pid file, which a new one
        # refuses to overwrite.
        with contextlib.suppress(FileNotFoundError):
            (BUS_DIRECTORY / "pid").unlink()
        done = subprocess.run(["dbus-daemon", "--system", "--fork", "--print-pid"],
                              capture_output=True, text=True, check=True)
        STARTED["pids"].append(int(done.stdout.split()[0]))
        _wait_for(_bus_answers, "the system bus answering", timeout)
    if not _polkit_on_bus():
        polkitd = subprocess.Popen([POLKITD, "--no-debug"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        STARTED["pids"].append(polkitd.pid)
        STARTED["polkitd"].append(polkitd)
        _wait_for(lambda: polkitd.poll() is not None or _polkit_on_bus(),
                  "polkitd on the bus", timeout)
        if polkitd.poll() is not None:
            raise RuntimeError(f"polkitd ended with status {polkitd.returncode}")
    ids = {}
    for user in users:
        try:
            pwd.getpwnam(user)
        except KeyError:
            subprocess.run(["useradd", "--no-create-home", "--shell", "/bin/sh", user],
                           capture_output=True, check=True)
            STARTED["users"].append(user)
        entry = pwd.getpwnam(user)
        ids[user] = [entry.pw_uid, entry.pw_gid]
    return ids


def stop() -> None:
    """Take down what start() and set_rule() brought up."""
    for name in STARTED["rules"]:
        with contextlib.suppress(FileNotFoundError):
            (RULES / name).unlink()
    for pid in reversed(STARTED["pids"]):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGCONT)
            os.kill(pid, signal.SIGTERM)
    for polkitd in STARTED["polkitd"]:
        polkitd.wait()
    for pid in STARTED["pids"]:
        _wait_for(lambda: executable(pid) is None, f"process {pid} ending", 60.0)
    for user in STARTED["users"]:
        subprocess.run(["userdel", user], capture_output=True, check=False)
    STARTED.update({"pids": [], "users": [], "rules": [], "polkitd": []})


def as_user(user: str) -> list[str]:
    """The start of a command line that runs the rest as `user`, with the
    user's own group and groups, as a login gives them."""
    entry = pwd.getpwnam(user)
    return ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--init-groups",
            "--"]


def check(user: str, action: str) -> int:
    """pkcheck's status for a process of `user` asking for `action`
    (AUTHORIZED, NOT_AUTHORIZED or CHALLENGE), as polkitd answers now."""
    # exec: $$ is then pkcheck's own process, the subject asked about.
    return subprocess.run(
        [*as_user(user), "sh", "-c",
         f'exec pkcheck --action-id "{action}" --process $$'],
        capture_output=True, check=False).returncode


def set_rule(name: str, text: str | None, user: str, action: str, expected: int,
             timeout: float = 120.0) -> None:
    """Put rule file `name` in place with `text` (None: remove it), then
    wait until polkitd, which reloads its rules on its own once the folder
    changes, answers `expected` for `user` asking for `action`."""
    path = RULES / name
    if text is None:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()
    else:
        path.write_text(text)
        STARTED["rules"].append(name)
    _wait_for(lambda: check(user, action) == expected,
              f"polkit answering {expected} for {user} after {name} changed", timeout)


def pause_polkitd(paused: bool) -> None:
    """Freeze polkitd (SIGSTOP), or let it go on: while it is frozen, pkexec
    waits for its answer and cannot run anything."""
    for polkitd in STARTED["polkitd"]:
        os.kill(polkitd.pid, signal.SIGSTOP if paused else signal.SIGCONT)


def executable(pid: int) -> str | None:
    """The program process `pid` runs; None once it has ended."""
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except FileNotFoundError:
        return None


def running(program: str) -> list[int]:
    """The processes that run `program` (its full path), in pid order."""
    pids = sorted(int(name) for name in os.listdir("/proc") if name.isdigit())
    return [pid for pid in pids if executable(pid) == program]


def kill_as(user: str, pid: int, signum: int) -> str:
    """Send `signum` to `pid` from a process of `user`: "sent", or the name
    of the error (EPERM, ESRCH)."""
    done = subprocess.run(
        [*as_user(user), "python3",
         "-c", "import errno, os, sys\n"
               "try:\n"
               "    os.kill(int(sys.argv[1]), int(sys.argv[2]))\n"
               "    print('sent')\n"
               "except OSError as error:\n"
               "    print(errno.errorcode[error.errno])\n",
         str(pid), str(signum)],
        capture_output=True, text=True, check=True)
    return done.stdout.strip()
