# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The host side of the kernel tier: QEMU running Debian's kernel on this
machine's root file system, its input devices, and the agent in the guest.

QEMU's input devices take events from QMP's input-send-event, which picks
its device through a console: a keyboard or tablet bound to a console
(`display=` on the device) gets the events sent to that console, and the
devices bound to none share the events sent to none. So the machine has
virtio-gpu devices that serve only as consoles (the guest does not load
their driver): CONSOLES["usb"] holds the USB keyboard and tablet,
CONSOLES["virtio"] the virtio keyboard and mouse, and SPARE_CONSOLES are
free for devices plugged in later (`device_add("usb-kbd", ...,
display=SPARE_CONSOLES[0])`). The PS/2 keyboard takes the events sent to no
console; the PS/2 and USB mice cannot be bound, and HMP's mouse_set chooses
which of them gets the unbound pointer events.

QEMU's USB keyboard, mouse and tablet report a state that the guest polls,
not a queue: a press and a release sent between two polls cancel out, so a
caller waits until the guest has seen each change (through evdev.Readers)
before it sends the next. The PS/2 keyboard queues only 16 bytes.
"""

from __future__ import annotations

import base64
import ctypes
import itertools
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Iterable, Sequence

from ..constants import EXIT_TIMEOUT, RECORD_TIMEOUT, STOP
from ..records import parse_output, parse_records
from ..testbed import Unavailable
from ..waiting import wait_until

HERE = Path(__file__).resolve().parent
SOURCE_ROOT = HERE.parents[1]

# The guest-side modules of the tier, for Machine.call.
EVDEV = "emulation.kernel.evdev"
LOOKS = "emulation.kernel.looks"

# Where the staged install puts the backend.
BACKEND = "/usr/libexec/tapolux-backend"

# How long the guest may take to boot and answer, on a machine that other
# work keeps busy: the kernel reaches its init in 7-11 s under TCG on an
# idle one, udev's first pass takes a few seconds more.
BOOT_TIMEOUT = 600.0

PR_SET_PDEATHSIG = 1

# Margin the host adds to a wait it asked the guest to do, for the answer's
# way back.
ANSWER_MARGIN = 120.0

# The consoles that input devices are bound to (virtio-gpu devices' ids).
CONSOLES = {"usb": "con-usb", "virtio": "con-virtio"}
SPARE_CONSOLES = ("con-spare0", "con-spare1", "con-spare2")

# Keyboards: the console their events are sent to (None: unbound, the PS/2 one).
KEYBOARDS = {"ps2": None, "usb": CONSOLES["usb"], "virtio": CONSOLES["virtio"]}

# Pointers: (console, mouse_set name). The unbound ones are told apart by
# their name in HMP's `info mice`.
POINTERS = {
    "ps2": (None, "QEMU PS/2 Mouse"),
    "usb-mouse": (None, "QEMU HID Mouse"),
    "usb-tablet": (CONSOLES["usb"], None),
    "virtio-mouse": (CONSOLES["virtio"], None),
}

# The names the guest's kernel gives these devices (EVIOCGNAME).
DEVICE_NAMES = {
    ("keyboard", "ps2"): "AT Translated Set 2 keyboard",
    ("keyboard", "usb"): "QEMU QEMU USB Keyboard",
    ("keyboard", "virtio"): "QEMU Virtio Keyboard",
    ("pointer", "ps2"): "ImExPS/2 Generic Explorer Mouse",
    ("pointer", "usb-mouse"): "QEMU QEMU USB Mouse",
    ("pointer", "usb-tablet"): "QEMU QEMU USB Tablet",
    ("pointer", "virtio-mouse"): "QEMU Virtio Mouse",
    ("power", "acpi"): "Power Button",
}

DEVICES = [
    "-device", "virtio-serial-pci,id=agent-serial",
    "-device", "virtserialport,bus=agent-serial.0,chardev=agent,name=org.tapolux.agent",
    *itertools.chain.from_iterable(
        ("-device", f"virtio-gpu-pci,id={console}")
        for console in (*CONSOLES.values(), *SPARE_CONSOLES)),
    "-device", "qemu-xhci,id=xhci",
    "-device", f"usb-kbd,id=usb-kbd,bus=xhci.0,display={CONSOLES['usb']}",
    "-device", "usb-mouse,id=usb-mouse,bus=xhci.0",
    "-device", f"usb-tablet,id=usb-tablet,bus=xhci.0,display={CONSOLES['usb']}",
    "-device", f"virtio-keyboard-pci,id=virtio-keyboard,display={CONSOLES['virtio']}",
    "-device", f"virtio-mouse-pci,id=virtio-mouse,display={CONSOLES['virtio']}",
]


class AgentError(Exception):
    """An operation failed in the guest; the message is its traceback."""


def check_tools() -> None:
    """Raise Unavailable unless this machine can run the tier: root (to read
    the whole root file system and start QEMU's 9p server over it), QEMU,
    and what build-guest uses."""
    if os.geteuid() != 0:
        raise Unavailable("the kernel tier needs root (it shares / with a QEMU guest)")
    for tool, package in (("qemu-system-x86_64", "qemu-system-x86"), ("busybox", "busybox-static"),
                          ("depmod", "kmod"), ("apt-get", "apt"), ("dpkg-deb", "dpkg"),
                          ("dpkg-buildflags", "dpkg-dev"), ("meson", "meson"),
                          ("udevadm", "udev")):
        if shutil.which(tool) is None:
            raise Unavailable(f"{tool} not found (apt-get install {package})")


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


class NodeReader:
    """A second reader of evdev nodes in the guest (evdev.Reader), that tells
    which node each event came through: events are lists [node, seconds,
    microseconds, type, code, value] on the monotonic clock."""

    def __init__(self, machine: Machine, nodes: Sequence[str]) -> None:
        self.machine = machine
        self.nodes = list(nodes)
        self.number = machine.call(f"{EVDEV}:start_reading", self.nodes)

    def take(self, until: dict | None = None, count: int = 1,
             timeout: float = RECORD_TIMEOUT) -> list[list]:
        """Every event read so far up to and including the `count`th one
        that matches `until` (a dict of node, type, code, value) and the rest
        of its frame (to its SYN_REPORT), waiting for them up to `timeout` s;
        with `until` None, all read so far. Taken events are forgotten."""
        return self.machine.call(f"{EVDEV}:take_events", self.number, until, count, timeout,
                                 wait=timeout)

    def key(self, node: str, code: int, value: int,
            timeout: float = RECORD_TIMEOUT) -> tuple[list, list[list]]:
        """Wait for an EV_KEY event of `code` with `value` (1 pressed, 0
        released, 2 repeated) on `node` and take its frame: (the event,
        everything taken). Whatever else came meanwhile must have come
        through `node` too, or it fails: that proves the change came through
        the device meant."""
        taken = self.take({"node": node, "type": 1, "code": code, "value": value},
                          timeout=timeout)
        strays = [event for event in taken if event[0] != node]
        assert not strays, f"events on other nodes than {node}: {strays}"
        event = next(event for event in taken if event[3:] == [1, code, value])
        return event, taken

    def close(self) -> None:
        self.machine.call(f"{EVDEV}:stop_reading", self.number)


class Machine:
    """A running guest: Debian's kernel, this machine's root under an
    overlay, real udev, the backend installed from `stage`, and the agent.

    Boots in the constructor; `close()` (or leaving the `with` block) ends it.
    The serial console, with the kernel's messages and guest-init's, is
    written to `console_log`, QEMU's own messages beside it
    (<stem>-qemu.log). `init`: what initramfs-init hands the guest to (a
    script of the kit, as the host sees it): guest-init, or logind-init for
    the guest with systemd as PID 1.
    """

    def __init__(self, guest: str | Path, stage: str | Path | None, console_log: str | Path,
                 *, extra_args: Sequence[str] = (), memory: str = "2G", cpus: int = 2,
                 init: str | Path = HERE / "guest-init") -> None:
        guest = Path(guest).resolve()
        self.console_log = Path(console_log)
        self.run_dir = Path(tempfile.mkdtemp(prefix="tapolux-kernel-"))
        qmp_path = str(self.run_dir / "qmp")
        agent_path = str(self.run_dir / "agent")
        command_line = " ".join([
            "console=ttyS0", "panic=-1", "loglevel=5",
            f"tapolux.init={init}", f"tapolux.guest={guest}",
            *([f"tapolux.stage={Path(stage).resolve()}"] if stage else []),
        ])
        self.command = [
            "qemu-system-x86_64", "-accel", "tcg,thread=multi", "-cpu", "max",
            "-smp", str(cpus), "-m", memory, "-machine", "pc",
            "-nodefaults", "-no-user-config", "-display", "none", "-vga", "none", "-no-reboot",
            "-kernel", str(guest / "vmlinuz"), "-initrd", str(guest / "initramfs.img"),
            "-append", command_line,
            "-serial", f"file:{self.console_log}",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,"
                       "multidevs=remap",
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
            "-chardev", f"socket,id=agent,path={agent_path},server=on,wait=off",
            *DEVICES, *extra_args,
        ]
        started = time.monotonic()
        # QEMU's own messages go to a file beside the console's: a pipe that
        # no one reads could fill and stop it.
        self.qemu_log = self.console_log.with_name(self.console_log.stem + "-qemu.log")
        with open(self.qemu_log, "wb") as log:
            self.qemu = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT,
                                         preexec_fn=die_with_parent)
        self.qmp: Qmp | None = None
        self.agent: Agent | None = None
        try:
            wait_until(lambda: (self.qemu.poll() is not None
                                or (os.path.exists(qmp_path) and os.path.exists(agent_path))),
                       "QEMU's sockets", timeout=60)
            if self.qemu.poll() is not None:
                raise AssertionError(f"QEMU ended with {self.qemu.returncode}: "
                                     f"{self.qemu_log.read_text(errors='replace')}")
            self.qmp = Qmp(qmp_path)
            self.agent = Agent(agent_path, BOOT_TIMEOUT)
        except BaseException as error:
            self.close()
            raise AssertionError(f"the guest did not boot: {error}\n"
                                 f"{self.console_tail()}") from error
        self.boot_seconds = time.monotonic() - started
        # What was pressed and not released yet, for release_all().
        self.held: dict[tuple[str, str, str], None] = {}
        self.kernel_release: str = self.agent.hello["release"]

    def __enter__(self) -> Machine:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def console_tail(self, lines: int = 40) -> str:
        """The last lines of the serial console, for a failure's message."""
        try:
            text = self.console_log.read_text(errors="replace")
        except OSError:
            return "(no console log)"
        return "console:\n" + "\n".join(text.splitlines()[-lines:])

    def close(self) -> None:
        """End QEMU (at once: the guest keeps nothing) and clean up."""
        if self.qemu.poll() is None:
            self.qemu.kill()
        self.qemu.wait()
        for connection in (self.qmp, self.agent):
            if connection is not None:
                connection.close()
        shutil.rmtree(self.run_dir, ignore_errors=True)

    # --- the agent ---

    def request(self, op: str, wait: float = 0.0, **args: Any) -> Any:
        """Any operation of the agent (agent.py lists them)."""
        assert self.agent is not None
        return self.agent.request(op, wait=wait, **args)

    def call(self, function: str, *args: Any, wait: float = 0.0, **kwargs: Any) -> Any:
        """Call "package.module:function" in the guest with JSON arguments;
        `wait`: how long it may take there, beyond the usual margin."""
        return self.request("call", wait=wait, function=function, args=list(args), kwargs=kwargs)

    def run(self, argv: Sequence[str], *, check: bool = True, input: bytes = b"",
            timeout: float = 120.0, **options: Any) -> subprocess.CompletedProcess:
        """Run a program in the guest to its end (options: env, user, group,
        groups, cwd); with `check`, a non-zero status fails."""
        done = self.request("run", wait=timeout, argv=list(argv), input=encode(input),
                            timeout=timeout, **options)
        result = subprocess.CompletedProcess(list(argv), done["status"], decode(done["stdout"]),
                                             decode(done["stderr"]))
        if check:
            assert result.returncode == 0, (f"{list(argv)} ended with {result.returncode}: "
                                            f"{result.stderr.decode(errors='replace')}")
        return result

    def put_file(self, path: str, data: bytes, mode: int = 0o644) -> None:
        """Write a file in the guest (the host's, if any, is left as it was)."""
        self.request("put", path=path, data=encode(data), mode=mode)

    def spawn(self, argv: Sequence[str], **options: Any) -> GuestProcess:
        """Start a program in the guest with piped streams (options: env, user,
        group, groups, cwd, stdin; see the agent's spawn)."""
        assert self.agent is not None
        return GuestProcess(self.agent, argv, **options)

    def start_backend(self, args: Sequence[str] = (), **options: Any) -> GuestProcess:
        """Start the installed backend (as root unless options say otherwise)."""
        return self.spawn([BACKEND, *args], **options)

    def wait_ready(self, program: GuestProcess, nodes: Sequence[str],
                   timeout: float = 120.0) -> list[str]:
        """Wait until `program` has all of `nodes` open and sleeps in its wait
        for input (looks.wait_ready); the evdev nodes it has open."""
        return self.call(f"{LOOKS}:wait_ready", program.pid, list(nodes), timeout, wait=timeout)

    def nodes_named(self, names: Iterable[str], timeout: float = 60.0) -> dict[str, str]:
        """{device name: evdev node} in the guest (evdev.nodes_named)."""
        return self.call(f"{EVDEV}:nodes_named", list(names), timeout, wait=timeout)

    def devices(self) -> dict[str, str]:
        """{evdev node: device name} of every node in the guest (evdev.devices)."""
        return self.call(f"{EVDEV}:devices")

    def new_nodes(self, before: Iterable[str], count: int = 1,
                  timeout: float = 60.0) -> dict[str, str]:
        """{node: name} of the nodes not among `before` (devices() taken
        earlier), once `count` have come (evdev.new_nodes): a device plugged
        in later, which may have the name of one already there."""
        return self.call(f"{EVDEV}:new_nodes", list(before), count, timeout, wait=timeout)

    def read_nodes(self, nodes: Sequence[str]) -> NodeReader:
        """A second reader of `nodes`, from now on."""
        return NodeReader(self, nodes)

    def activity(self, program: GuestProcess) -> dict[str, int]:
        """CPU ticks and context switches of `program` so far (looks.activity)."""
        return self.call(f"{LOOKS}:activity", program.pid)

    # --- QEMU's monitor ---

    def qmp_command(self, command: str, **arguments: Any) -> Any:
        assert self.qmp is not None
        return self.qmp.execute(command, **arguments)

    def hmp(self, command: str) -> str:
        """A human monitor command; its output."""
        return self.qmp_command("human-monitor-command", **{"command-line": command})

    def send_events(self, events: Iterable[dict], console: str | None = None) -> None:
        """QMP input-send-event: `events` (InputEvent objects) to the devices
        bound to `console`, or to the unbound ones with None."""
        arguments: dict[str, Any] = {"events": list(events)}
        if console is not None:
            arguments["device"] = console
        self.qmp_command("input-send-event", **arguments)

    def press(self, qcode: str, keyboard: str = "ps2") -> None:
        """Press key `qcode` (QEMU's name: "a", "ret", "shift") on a keyboard
        of KEYBOARDS, or on the keyboard bound to the console named."""
        self._key(qcode, True, keyboard)

    def release(self, qcode: str, keyboard: str = "ps2") -> None:
        self._key(qcode, False, keyboard)

    def keys(self, qcodes: Iterable[str], keyboard: str = "ps2") -> None:
        """Press and release each key in turn, in one go: fine for the PS/2
        keyboard's queue (at most a few keys), not for USB (see the module)."""
        events = []
        for qcode in qcodes:
            for down in (True, False):
                events.append(key_event(qcode, down))
        self.send_events(events, KEYBOARDS.get(keyboard, keyboard))

    def _key(self, qcode: str, down: bool, keyboard: str) -> None:
        self.send_events([key_event(qcode, down)], KEYBOARDS.get(keyboard, keyboard))
        self._hold(("key", keyboard, qcode), down)

    def _hold(self, what: tuple[str, str, str], down: bool) -> None:
        if down:
            self.held[what] = None
        else:
            self.held.pop(what, None)

    def release_all(self) -> None:
        """Release every key and button pressed through this Machine and not
        released yet, so that a case that failed midway leaves none held for
        the next one (the kernel would take the next press for a repeat)."""
        for kind, device, name in list(self.held):
            if kind == "key":
                self.release(name, device)
            else:
                self.button(name, False, device)

    def _select_pointer(self, pointer: str) -> str | None:
        console, mouse = POINTERS.get(pointer, (pointer, None))
        if mouse is not None:
            self.hmp(f"mouse_set {self.mouse_index(mouse)}")
        return console

    def mouse_index(self, name: str) -> int:
        """The index of mouse `name` in HMP's `info mice`."""
        for line in self.hmp("info mice").splitlines():
            # "* Mouse #2: QEMU PS/2 Mouse" ("*": the current one)
            head, _, rest = line.strip(" *").partition(": ")
            if rest.strip() == name or rest.strip() == f"{name} (absolute)":
                return int(head.split("#")[1])
        raise AssertionError(f"no mouse {name} in `info mice`: {self.hmp('info mice')}")

    def button(self, button: str, down: bool, pointer: str = "ps2") -> None:
        """Press (down) or release a button ("left", "middle", "right",
        "side", "extra") of a pointer of POINTERS, or of the pointer bound to
        the console named."""
        console = self._select_pointer(pointer)
        self.send_events([{"type": "btn", "data": {"down": down, "button": button}}], console)
        self._hold(("button", pointer, button), down)

    def move(self, dx: int, dy: int, pointer: str = "ps2") -> None:
        """Relative motion of a mouse."""
        console = self._select_pointer(pointer)
        self.send_events([{"type": "rel", "data": {"axis": "x", "value": dx}},
                          {"type": "rel", "data": {"axis": "y", "value": dy}}], console)

    def move_to(self, x: int, y: int, pointer: str = "usb-tablet") -> None:
        """Absolute motion of a tablet (0..32767 on each axis)."""
        console = self._select_pointer(pointer)
        self.send_events([{"type": "abs", "data": {"axis": "x", "value": x}},
                          {"type": "abs", "data": {"axis": "y", "value": y}}], console)

    def wheel(self, steps: int, pointer: str = "ps2") -> None:
        """Turn the wheel `steps` notches (positive: up), each a press and a
        release of QEMU's wheel button."""
        console = self._select_pointer(pointer)
        button = "wheel-up" if steps > 0 else "wheel-down"
        events = []
        for _ in range(abs(steps)):
            events += [{"type": "btn", "data": {"down": down, "button": button}}
                       for down in (True, False)]
        self.send_events(events, console)

    def device_add(self, driver: str, **properties: Any) -> None:
        """Plug a device in (QMP device_add), e.g. device_add("usb-kbd",
        id="kbd2", bus="xhci.0", display=SPARE_CONSOLES[0])."""
        self.qmp_command("device_add", driver=driver, **properties)

    def device_del(self, device_id: str, timeout: float = 120.0) -> None:
        """Unplug a device and wait until QEMU says it is gone."""
        self.qmp_command("device_del", id=device_id)
        assert self.qmp is not None
        self.qmp.wait_event("DEVICE_DELETED", timeout, device=device_id)

    def powerdown(self) -> None:
        """Press the ACPI power button (QMP system_powerdown): the guest's
        "Power Button" device gives KEY_POWER; nothing in the guest acts on it."""
        self.qmp_command("system_powerdown")


def die_with_parent() -> None:
    """In QEMU's child before the exec: it gets SIGKILL when the process that
    started it ends, so that a test run killed midway (a time-out) leaves no
    guest running."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def key_event(qcode: str, down: bool) -> dict:
    return {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": qcode}}}
