# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The guest side of the kernel tier: a small server that the host drives
through the virtio-serial port PORT_NAME (agent_client.Agent is its client).

guest-init starts it as `python3 agent.py`, with the top of the source tree
on PYTHONPATH: the guest sees the host's whole file system read-only, so the
kit is imported from the source tree as it is. `python3 agent.py NAME`
serves the port called NAME instead: in the logind guest (logind-init) a
second agent runs as a user, inside that user's login session, on a port of
its own.

Each request is one line of JSON, {"id": n, "op": name, "args": {...}}; each
answer is one line, {"id": n, "value": ...} or {"id": n, "error": text}.
Every request is served in a thread of its own, so a long wait does not hold
up the others, and answers may come in any order. Bytes travel as base64.
The operations (the functions named op_<name> below):

- spawn(argv, env=None, user=None, group=None, groups=None, cwd="/",
  stdin=True): starts a program with pipes on its standard streams (stdin
  from /dev/null if not `stdin`), as `user`/`group` (names or numbers)
  through setpriv if asked (without `group`, the user's own; `groups`: the
  supplementary groups, [] for none; without them, those of the user);
  returns {"handle", "pid"}. Its stdout and stderr are read all the time
  into buffers, by threads.
- read(handle, stream="stdout", lines=None, pattern=None, to_end=False,
  timeout=30): takes from what the stream brought and no one took yet: the
  next `lines` whole lines, or everything up to the end of the first match
  of the regular expression `pattern`, or (`to_end`) everything once the
  stream has ended, waiting up to `timeout` s; with none of them, everything
  there is, at once. Returns {"data", "eof", "met", "torn"}: when the wait
  fails (time-out, or the stream ended first), `met` is false and `data` is
  what is there, left untaken; `torn` lists where in `data` a read() of the
  pipe ended inside a line (a strict frontend, which parses each read on
  its own, would break there).
- output(handle, stream="stderr"): all the stream brought so far.
- write(handle, data), close_stdin(handle): its standard input.
- close_stdout(handle): walks away as a reader (closes the pipe).
- stall(handle, stalled): stops (or resumes) reading its standard output,
  as a frontend that stops reading; returns the guest's monotonic time then.
- arrivals(handle, stream="stdout"): when each piece of the stream came,
  [[monotonic time, bytes so far], ...], to time a reader's catching up.
- signal(handle, signum); poll(handle): its status or None while it runs;
  wait(handle, timeout): its status (negative: the signal), None on time-out;
  release(handle): kills it if it runs and forgets it.
- run(argv, env=None, user=None, group=None, groups=None, input=b"",
  timeout=120): runs a program to its end; {"status", "stdout", "stderr"}.
- call(function, args=[], kwargs={}): calls "package.module:function" with
  JSON arguments and returns its JSON value. Guest-side code of the kit
  lives in ordinary modules (emulation/kernel/evdev.py is one); a module is
  imported once, so its state lasts from one call to the next.
- put(path, data, mode=0o644): writes a file in the guest (on the overlay:
  the host's file, if any, stays as it was), making its folder if need be.
- ping(): {"pid", "release"}, the agent's pid and the kernel's release.
"""

from __future__ import annotations

import base64
import importlib
import json
import os
import pwd
import re
import select
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path
from typing import Any, Callable

PORT_NAME = "org.tapolux.agent"
READ_SIZE = 1 << 16


def find_port(name: str = PORT_NAME) -> str:
    """The character device of the virtio-serial port called `name`."""
    for port in Path("/sys/class/virtio-ports").glob("*"):
        named = port / "name"
        if named.exists() and named.read_text().strip() == name:
            return f"/dev/{port.name}"
    raise FileNotFoundError(f"no virtio-serial port named {name}")


class Stream:
    """What a child wrote on one stream, and how much of it was taken."""

    def __init__(self) -> None:
        self.data = bytearray()
        self.taken = 0
        self.eof = False
        # Reads that ended inside a line: the offsets where they ended.
        self.torn: list[int] = []
        # When each read came, and the stream's length after it.
        self.arrivals: list[list[float]] = []
        self.changed = threading.Condition()

    def add(self, chunk: bytes) -> None:
        with self.changed:
            if chunk:
                self.data += chunk
                if not chunk.endswith(b"\n"):
                    self.torn.append(len(self.data))
                self.arrivals.append([time.monotonic(), len(self.data)])
            else:
                self.eof = True
            self.changed.notify_all()

    def take(self, lines: int | None, pattern: str | None, to_end: bool,
             timeout: float) -> dict:
        """The next `lines` lines, or up to the end of `pattern`'s first
        match, or everything untaken once the stream ended (`to_end`), or
        everything untaken now (see the module's `read`)."""
        regex = re.compile(pattern.encode()) if pattern is not None else None

        def end() -> int | None:
            unread = bytes(self.data[self.taken:])
            if lines is not None:
                position = 0
                for _ in range(lines):
                    newline = unread.find(b"\n", position)
                    if newline < 0:
                        return None
                    position = newline + 1
                return self.taken + position
            if regex is not None:
                match = regex.search(unread)
                return self.taken + match.end() if match else None
            if to_end:
                return len(self.data) if self.eof else None
            return len(self.data)

        with self.changed:
            self.changed.wait_for(lambda: end() is not None or self.eof, timeout)
            stop = end()
            if stop is None:
                return {"data": encode(self.data[self.taken:]), "eof": self.eof, "met": False,
                        "torn": self.torn_before(len(self.data))}
            data = bytes(self.data[self.taken:stop])
            torn = self.torn_before(stop)
            self.taken = stop
            return {"data": encode(data), "eof": self.eof and stop == len(self.data),
                    "met": True, "torn": torn}

    def torn_before(self, end: int) -> list[int]:
        """Where reads ended inside a line, in the part from `taken` to `end`
        (offsets from `taken`)."""
        return [offset - self.taken for offset in self.torn if self.taken < offset <= end]


class Spawned:
    """A program started by spawn, with threads reading its stdout and stderr.

    The stdout reader sleeps in select() on its pipe and on a wake-up pipe of
    its own, through which close_stdout and stall reach it; so closing the
    pipe never races with a read() in another thread. The stderr reader just
    reads to the end.
    """

    def __init__(self, process: subprocess.Popen) -> None:
        self.process = process
        self.streams = {"stdout": Stream(), "stderr": Stream()}
        self.stalled = False
        self.closing = False
        self.wake_read, self.wake_write = os.pipe()
        self.readers = [threading.Thread(target=self.read_stdout, daemon=True),
                        threading.Thread(target=self.read_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()

    def read_stdout(self) -> None:
        pipe = self.process.stdout
        stream = self.streams["stdout"]
        fd = pipe.fileno()
        while True:
            if self.closing:
                pipe.close()
                stream.add(b"")
                return
            watched = [self.wake_read] if self.stalled else [fd, self.wake_read]
            ready, _, _ = select.select(watched, [], [])
            if self.wake_read in ready:
                # Only a change of state comes this way: the flags say which.
                os.read(self.wake_read, 64)
            if fd in ready:
                chunk = os.read(fd, READ_SIZE)
                stream.add(chunk)
                if not chunk:
                    pipe.close()
                    return

    def read_stderr(self) -> None:
        pipe = self.process.stderr
        stream = self.streams["stderr"]
        while chunk := os.read(pipe.fileno(), READ_SIZE):
            stream.add(chunk)
        stream.add(b"")
        pipe.close()

    def wake(self) -> None:
        os.write(self.wake_write, b"!")

    def close(self) -> None:
        os.close(self.wake_read)
        os.close(self.wake_write)


PROCESSES: dict[int, Spawned] = {}
PROCESSES_LOCK = threading.Lock()


def encode(data: bytes | bytearray) -> str:
    return base64.b64encode(bytes(data)).decode()


def decode(text: str) -> bytes:
    return base64.b64decode(text)


def command_of(argv: list[str], user: str | int | None, group: str | int | None,
               groups: list[str | int] | None) -> list[str]:
    """argv run as another user and group through setpriv, if asked. A user
    without a group given gets the user's own group, and without groups
    given, the user's supplementary groups: never root's group by default."""
    if user is None and group is None and groups is None:
        return list(argv)
    if user is not None and group is None:
        entry = pwd.getpwuid(user) if isinstance(user, int) else pwd.getpwnam(user)
        group = entry.pw_gid
    wrapper = ["setpriv"]
    if user is not None:
        wrapper.append(f"--reuid={user}")
    if group is not None:
        wrapper.append(f"--regid={group}")
    if groups is not None:
        wrapper.append(f"--groups={','.join(map(str, groups))}" if groups else "--clear-groups")
    elif user is not None:
        wrapper.append("--init-groups")
    return wrapper + ["--"] + list(argv)


def environment_of(env: dict[str, str] | None) -> dict[str, str]:
    merged = dict(os.environ)
    merged.pop("PYTHONPATH", None)
    merged.update(env or {})
    return merged


def spawned(handle: int) -> Spawned:
    with PROCESSES_LOCK:
        return PROCESSES[handle]


# --- operations ---------------------------------------------------------------------


def op_spawn(argv: list[str], env: dict[str, str] | None = None, user: Any = None,
             group: Any = None, groups: list | None = None, cwd: str = "/",
             stdin: bool = True) -> dict:
    process = subprocess.Popen(command_of(argv, user, group, groups),
                               stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment_of(env), cwd=cwd, start_new_session=True)
    with PROCESSES_LOCK:
        PROCESSES[process.pid] = Spawned(process)
    return {"handle": process.pid, "pid": process.pid}


def op_read(handle: int, stream: str = "stdout", lines: int | None = None,
            pattern: str | None = None, to_end: bool = False, timeout: float = 30.0) -> dict:
    return spawned(handle).streams[stream].take(lines, pattern, to_end, timeout)


def op_output(handle: int, stream: str = "stderr") -> str:
    chosen = spawned(handle).streams[stream]
    with chosen.changed:
        return encode(chosen.data)


def op_write(handle: int, data: str) -> None:
    stdin = spawned(handle).process.stdin
    stdin.write(decode(data))
    stdin.flush()


def op_close_stdin(handle: int) -> None:
    spawned(handle).process.stdin.close()


def op_close_stdout(handle: int) -> None:
    child = spawned(handle)
    child.closing = True
    child.wake()
    child.readers[0].join()


def op_stall(handle: int, stalled: bool) -> float:
    child = spawned(handle)
    child.stalled = stalled
    child.wake()
    return time.monotonic()


def op_arrivals(handle: int, stream: str = "stdout") -> list[list[float]]:
    chosen = spawned(handle).streams[stream]
    with chosen.changed:
        return [list(arrival) for arrival in chosen.arrivals]


def op_signal(handle: int, signum: int) -> None:
    spawned(handle).process.send_signal(signum)


def op_poll(handle: int) -> int | None:
    return spawned(handle).process.poll()


def op_wait(handle: int, timeout: float = 30.0) -> int | None:
    try:
        return spawned(handle).process.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


def op_release(handle: int) -> None:
    with PROCESSES_LOCK:
        child = PROCESSES.pop(handle, None)
    if child is None:
        return
    if child.process.poll() is None:
        child.process.kill()
    child.process.wait()
    if child.process.stdin and not child.process.stdin.closed:
        try:
            child.process.stdin.close()
        except BrokenPipeError:
            pass
    child.closing = True
    child.wake()
    # A grandchild may still hold the child's stderr: do not wait for it.
    for reader in child.readers:
        reader.join(5)
    if not child.readers[0].is_alive():
        child.close()


def op_run(argv: list[str], env: dict[str, str] | None = None, user: Any = None,
           group: Any = None, groups: list | None = None, input: str = "",
           timeout: float = 120.0, cwd: str = "/") -> dict:
    done = subprocess.run(command_of(argv, user, group, groups), input=decode(input),
                          capture_output=True, env=environment_of(env), cwd=cwd,
                          timeout=timeout, check=False)
    return {"status": done.returncode, "stdout": encode(done.stdout),
            "stderr": encode(done.stderr)}


def op_call(function: str, args: list | None = None, kwargs: dict | None = None) -> Any:
    module_name, _, name = function.partition(":")
    target: Callable[..., Any] = getattr(importlib.import_module(module_name), name)
    return target(*(args or []), **(kwargs or {}))


def op_put(path: str, data: str, mode: int = 0o644) -> None:
    target = Path(path)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(decode(data))
    target.chmod(mode)


def op_ping() -> dict:
    return {"pid": os.getpid(), "release": os.uname().release}


OPERATIONS = {name[3:]: value for name, value in globals().items() if name.startswith("op_")}


# --- the port -----------------------------------------------------------------------


class Server:
    """Reads requests from the port and answers each from its own thread."""

    def __init__(self, path: str) -> None:
        self.fd = os.open(path, os.O_RDWR)
        self.write_lock = threading.Lock()

    def answer(self, message: dict) -> None:
        line = (json.dumps(message) + "\n").encode()
        with self.write_lock:
            view = memoryview(line)
            while view:
                written = os.write(self.fd, view)
                view = view[written:]

    def serve(self, request: dict) -> None:
        try:
            value = OPERATIONS[request["op"]](**request.get("args", {}))
            self.answer({"id": request["id"], "value": value})
        except Exception:  # pylint: disable=broad-except
            self.answer({"id": request["id"], "error": traceback.format_exc()})

    def run(self) -> None:
        self.answer({"id": 0, "value": op_ping()})
        pending = b""
        while True:
            chunk = os.read(self.fd, READ_SIZE)
            if not chunk:
                # The host is not connected (yet or any more): a virtio port
                # reads as ended then. Wait for it to come back.
                select.select([], [], [], 0.2)
                continue
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                if line.strip():
                    threading.Thread(target=self.serve, args=(json.loads(line),),
                                     daemon=True).start()


def main() -> None:
    # A child that ends before its input is written raises BrokenPipeError
    # in that request only: SIGPIPE stays ignored, as Python sets it.
    sys.stdout = sys.stderr
    Server(find_port(*sys.argv[1:2])).run()


if __name__ == "__main__":
    main()
