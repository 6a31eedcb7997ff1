# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""QEMU's machine protocol (QMP) from the host: commands, and the events
QEMU sends meanwhile."""

from __future__ import annotations

import json
import socket
import threading
import time
from typing import Any


class Qmp:
    """A QMP connection: commands, and the events QEMU sends meanwhile."""

    def __init__(self, path: str) -> None:
        self.socket = socket.socket(socket.AF_UNIX)
        self.socket.connect(path)
        self.file = self.socket.makefile("rwb")
        self.events: list[dict] = []
        self.lock = threading.Lock()
        self._receive()  # the greeting
        self.execute("qmp_capabilities")

    def _receive(self) -> dict:
        line = self.file.readline()
        if not line:
            raise ConnectionError("QEMU closed its QMP socket")
        return json.loads(line)

    def execute(self, command: str, **arguments: Any) -> Any:
        """Run a command; its return value, or RuntimeError with QEMU's error."""
        with self.lock:
            message: dict = {"execute": command}
            if arguments:
                message["arguments"] = arguments
            self.file.write(json.dumps(message).encode() + b"\n")
            self.file.flush()
            while True:
                answer = self._receive()
                if "event" in answer:
                    self.events.append(answer)
                    continue
                if "error" in answer:
                    raise RuntimeError(f"QMP {command}: {answer['error']}")
                return answer.get("return")

    def wait_event(self, name: str, timeout: float, **data: Any) -> dict:
        """Wait for an event `name` whose data holds `data`; taken from the list."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event["event"] == name and all(
                        event.get("data", {}).get(k) == v for k, v in data.items()):
                    self.events.remove(event)
                    return event
            if time.monotonic() > deadline:
                raise AssertionError(f"no QMP event {name} {data} within {timeout} s")
            # Events arrive only with a command's answer: ask for one.
            self.execute("query-status")
            time.sleep(0.05)

    def close(self) -> None:
        self.file.close()
        self.socket.close()
