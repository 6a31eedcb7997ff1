# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The host's client of the agent in the guest (agent.py): JSON lines over
the virtio-serial port's socket, each request answered by id."""

from __future__ import annotations

import base64
import itertools
import json
import socket
import threading
import time
from typing import Any

# Margin the host adds to a wait it asked the guest to do, for the answer's
# way back.
ANSWER_MARGIN = 120.0


class AgentError(Exception):
    """An operation failed in the guest; the message is its traceback."""



class Agent:
    """The client of agent.py: requests over the virtio-serial port's socket,
    answered by id, from any thread."""

    def __init__(self, path: str, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        self.socket = socket.socket(socket.AF_UNIX)
        self.socket.connect(path)
        self.file = self.socket.makefile("rb")
        self.write_lock = threading.Lock()
        self.answers: dict[int, dict] = {}
        self.arrived = threading.Condition()
        self.ids = itertools.count(1)
        self.closed = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.hello = self._answer(0, deadline - time.monotonic(), "the agent's start")

    def _read(self) -> None:
        for line in self.file:
            message = json.loads(line)
            with self.arrived:
                self.answers[message["id"]] = message
                self.arrived.notify_all()
        with self.arrived:
            self.closed = True
            self.arrived.notify_all()

    def _answer(self, request_id: int, timeout: float, what: str) -> Any:
        with self.arrived:
            if not self.arrived.wait_for(
                    lambda: request_id in self.answers or self.closed, timeout):
                raise AssertionError(f"the guest did not answer {what} within {timeout:.0f} s")
            if request_id not in self.answers:
                raise ConnectionError(f"the guest went away during {what}")
            message = self.answers.pop(request_id)
        if "error" in message:
            raise AgentError(f"{what} failed in the guest:\n{message['error']}")
        return message["value"]

    def request(self, op: str, wait: float = 0.0, **args: Any) -> Any:
        """Run operation `op` of the agent (see agent.py) and return its value.
        `wait`: how long the operation itself may wait in the guest."""
        request_id = next(self.ids)
        line = json.dumps({"id": request_id, "op": op, "args": args}).encode() + b"\n"
        with self.write_lock:
            self.socket.sendall(line)
        return self._answer(request_id, wait + ANSWER_MARGIN, f"{op} {args}")

    def close(self) -> None:
        self.socket.close()


def encode(data: bytes) -> str:
    return base64.b64encode(data).decode()


def decode(text: str) -> bytes:
    return base64.b64decode(text)

