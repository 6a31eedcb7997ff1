# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""A program running in the guest, as a frontend reads it: its standard
streams piped to the agent, its records checked as they come."""

from __future__ import annotations

import signal
from typing import Any, Iterable, Sequence

from ..constants import EXIT_TIMEOUT, RECORD_TIMEOUT, STOP
from ..records import parse_output, parse_records
from .agent_client import Agent, decode, encode


class GuestProcess:
    """A program running in the guest, started through the agent, with its
    standard streams piped to the agent; for the backend, methods in the
    spirit of the kit's Backend (emulation/backend.py)."""

    def __init__(self, agent: Agent, argv: Sequence[str], **options: Any) -> None:
        self.agent = agent
        self.argv = list(argv)
        started = agent.request("spawn", argv=self.argv, **options)
        self.handle: int = started["handle"]
        self.pid: int = started["pid"]
        self._status: int | None = None

    def __repr__(self) -> str:
        return f"GuestProcess({self.argv}, pid {self.pid})"

    @property
    def stderr(self) -> str:
        """Its standard error so far."""
        return decode(self.agent.request("output", handle=self.handle,
                                         stream="stderr")).decode(errors="replace")

    def _failure(self, what: str, unread: bytes) -> str:
        return (f"{what}; not yet taken: {unread[-300:]!r}, exit status {self.poll()}, "
                f"stderr:\n{self.stderr}")

    def read_bytes(self, stream: str = "stdout", *, lines: int | None = None,
                   pattern: str | None = None, timeout: float = RECORD_TIMEOUT) -> bytes:
        """The next `lines` lines of a stream, or up to `pattern`'s match
        (a regular expression), waiting up to `timeout` s; with neither,
        whatever it brought and was not taken yet."""
        answer = self.agent.request("read", wait=timeout, handle=self.handle, stream=stream,
                                    lines=lines, pattern=pattern, timeout=timeout)
        if not answer["met"]:
            what = f"{lines} line(s)" if lines is not None else f"/{pattern}/"
            ended = "the stream ended" if answer["eof"] else f"{timeout} s went by"
            raise AssertionError(self._failure(f"{ended} before {what} came on {stream}",
                                               decode(answer["data"])))
        return decode(answer["data"])

    def read_lines(self, count: int, timeout: float = RECORD_TIMEOUT) -> list[str]:
        """The next `count` records as written, each checked (parse_records),
        read as a strict frontend reads: every read() of the pipe ended at a
        record boundary (each record is one write of less than PIPE_BUF)."""
        answer = self.agent.request("read", wait=timeout, handle=self.handle, stream="stdout",
                                    lines=count, timeout=timeout)
        data = decode(answer["data"])
        if not answer["met"]:
            ended = "stdout ended" if answer["eof"] else f"{timeout} s went by"
            raise AssertionError(self._failure(f"{ended} before {count} record(s) came", data))
        assert not answer["torn"], (f"a read of stdout ended inside a record, at byte(s) "
                                    f"{answer['torn']} of {data!r}")
        lines = data.decode().splitlines(keepends=True)
        parse_records(lines)
        return lines

    def read_records(self, count: int, timeout: float = RECORD_TIMEOUT) -> list[dict]:
        """The next `count` records, decoded; every one checked for its
        schema and exact layout (parse_records), read as read_lines reads."""
        return parse_records(self.read_lines(count, timeout))

    def unread(self) -> bytes:
        """What came on standard output and was not taken yet (no wait)."""
        return self.read_bytes()

    def rest(self, timeout: float = EXIT_TIMEOUT) -> list[dict]:
        """Once it has ended: the records not taken yet, the output checked to
        end with a whole record (parse_output)."""
        self.wait(timeout)
        answer = self.agent.request("read", wait=timeout, handle=self.handle, stream="stdout",
                                    to_end=True, timeout=timeout)
        assert answer["met"], self._failure("stdout did not end", decode(answer["data"]))
        return parse_output(decode(answer["data"]))

    def send(self, data: bytes) -> None:
        """Write to its standard input."""
        self.agent.request("write", handle=self.handle, data=encode(data))

    def close_stdin(self) -> None:
        self.agent.request("close_stdin", handle=self.handle)

    def close_stdout(self) -> None:
        """Walk away as its reader: the pipe's read end is closed."""
        self.agent.request("close_stdout", handle=self.handle)

    def stall(self, stalled: bool = True) -> None:
        """Stop reading its standard output (or, with False, read on)."""
        self.agent.request("stall", handle=self.handle, stalled=stalled)

    def signal(self, signum: int) -> None:
        self.agent.request("signal", handle=self.handle, signum=int(signum))

    def poll(self) -> int | None:
        """Its exit status (negative: the signal), or None while it runs."""
        if self._status is None:
            self._status = self.agent.request("poll", handle=self.handle)
        return self._status

    def running(self) -> bool:
        return self.poll() is None

    def wait(self, timeout: float = EXIT_TIMEOUT) -> int:
        """Its exit status (negative: the signal); fails after `timeout` s."""
        if self._status is None:
            self._status = self.agent.request("wait", wait=timeout, handle=self.handle,
                                              timeout=timeout)
        assert self._status is not None, self._failure(f"it did not end within {timeout} s", b"")
        return self._status

    def stop(self) -> list[dict]:
        """End it with the stop command, check its status 0, and return the
        records not yet read."""
        self.send(STOP)
        status = self.wait()
        assert status == 0, f"exit status {status}, stderr:\n{self.stderr}"
        return self.rest()

    def terminate(self) -> list[dict]:
        """End it with SIGTERM; the records not yet read."""
        self.signal(signal.SIGTERM)
        self.wait()
        return self.rest()

    def release(self) -> None:
        """Kill it if it still runs, and let the agent forget it."""
        self.agent.request("release", wait=EXIT_TIMEOUT, handle=self.handle)


def stop_all(programs: Iterable[GuestProcess]) -> list[str]:
    """At the end of a case: stop each program that still runs (the stop
    command, status 0 expected) and release every one, even after one
    failed; what went wrong, one line per program."""
    problems = []
    for program in programs:
        try:
            if program.running():
                program.stop()
        except AssertionError as error:
            problems.append(f"{program}: {error}")
        finally:
            program.release()
    return problems
