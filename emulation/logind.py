# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""A stand-in for logind's state on a test bed: the files under
/run/systemd that sd-login reads, and the cgroup of the process that starts
the backend, which names the session it serves.

umockdev_fixes.so sends the backend's reads of /run/systemd/... (and its
inotify watch there) into the test bed, and its reads of its parent's and its
own /proc/PID/cgroup to proc/parent/cgroup and proc/self/cgroup in the test
bed. Files are replaced as logind replaces them: written beside, then
renamed into place, which is what sd-login's monitor wakes on.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path

from .testbed import TestBed

SEAT = "seat0"


@dataclass
class Session:
    """One logind session on seat0."""
    id: str
    uid: int
    kind: str = "wayland"  # logind's TYPE: wayland, x11, tty


@dataclass
class Logind:
    """logind's records of seat0, its sessions and their users, written into
    `testbed` from the moment this is made (before the backend starts)."""
    testbed: TestBed
    sessions: dict[str, Session] = field(default_factory=dict)
    active: str | None = None

    def __post_init__(self) -> None:
        for folder in ("seats", "sessions", "users"):
            (self._run / folder).mkdir(parents=True, exist_ok=True)
        self._write_seat()

    @property
    def _run(self) -> Path:
        return self.testbed.root / "run/systemd"

    def add(self, session: Session) -> Session:
        """A session logs in on seat0 (in the background until activate())."""
        self.sessions[session.id] = session
        self._write(f"sessions/{session.id}", {
            "UID": session.uid, "USER": f"user{session.uid}", "ACTIVE": 0, "STATE": "online",
            "TYPE": session.kind, "CLASS": "user", "SEAT": SEAT, "REMOTE": 0})
        self._write_user(session.uid)
        self._write_seat()
        return session

    def activate(self, session_id: str | None) -> None:
        """Bring a session to the front of seat0 (None: nobody in front, as
        for a moment during a switch)."""
        self.active = session_id
        for session in self.sessions.values():
            self._write(f"sessions/{session.id}", {
                "UID": session.uid, "USER": f"user{session.uid}",
                "ACTIVE": int(session.id == session_id),
                "STATE": "active" if session.id == session_id else "online",
                "TYPE": session.kind, "CLASS": "user", "SEAT": SEAT, "REMOTE": 0})
        self._write_seat()

    def started_from(self, session_id: str | None, own: bool = False) -> None:
        """The backend's parent runs in that session's scope; None: in no
        session (a service). With `own`, the backend's own cgroup instead,
        as when its parent has gone and pkexec kept the caller's cgroup."""
        self._cgroup("self" if own else "parent",
                     None if session_id is None else self._scope(session_id))

    def started_by_app(self, uid: int) -> None:
        """The backend's parent is an application that the user's service
        manager started: in the user's slice, in no session."""
        self._cgroup("parent", f"/user.slice/user-{uid}.slice/user@{uid}.service/"
                               f"app.slice/app-tapolux.scope")

    def _scope(self, session_id: str) -> str:
        uid = self.sessions[session_id].uid
        return f"/user.slice/user-{uid}.slice/session-{session_id}.scope"

    def _cgroup(self, whose: str, path: str | None) -> None:
        target = self.testbed.root / "proc" / whose / "cgroup"
        if path is None:
            target.unlink(missing_ok=True)
            return
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(f"0::{path}\n")

    def _write_user(self, uid: int) -> None:
        own = [s for s in self.sessions.values() if s.uid == uid]
        graphical = [s for s in own if s.kind != "tty"]
        self._write(f"users/{uid}", {
            "NAME": f"user{uid}", "STATE": "online",
            "SESSIONS": " ".join(s.id for s in own),
            "DISPLAY": graphical[0].id if graphical else ""})

    def _write_seat(self) -> None:
        values: dict[str, object] = {"IS_SEAT0": 1, "CAN_MULTI_SESSION": 1, "CAN_TTY": 1,
                                     "CAN_GRAPHICAL": 1}
        if self.active is not None:
            values["ACTIVE"] = self.active
            values["ACTIVE_UID"] = self.sessions[self.active].uid
        values["SESSIONS"] = " ".join(self.sessions)
        values["UIDS"] = " ".join(str(s.uid) for s in self.sessions.values())
        self._write(f"seats/{SEAT}", values)

    def _write(self, name: str, values: dict[str, object]) -> None:
        target = self._run / name
        text = "# This is private data. Do not parse.\n" + "".join(
            f"{key}={value}\n" for key, value in values.items() if value != "")
        new = target.with_name(f".#{target.name}")
        new.write_text(text)
        os.chmod(new, 0o644)
        os.rename(new, target)
