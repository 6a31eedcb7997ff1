# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The host side of the kernel tier: a running guest (Debian's kernel on
this machine's root file system), its input devices driven through QMP, and
the agent in the guest. QEMU's command line and devices are in qemu.py, the
two connections in qmp.py and agent_client.py, a program in the guest in
guest_process.py.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Iterable, Sequence

from ..constants import RECORD_TIMEOUT
from ..waiting import wait_until
from .agent_client import Agent, decode, encode
from .guest_process import GuestProcess
from .qemu import (BOOT_TIMEOUT, HERE, KEYBOARDS, KINDS, POINTERS, SOURCE_ROOT, key_event,
                   qemu_command, start_qemu)
from .qmp import Qmp

# The guest-side modules of the tier, for Machine.call.
EVDEV = "emulation.kernel.evdev"
LOOKS = "emulation.kernel.looks"

# Where the staged install puts the backend.
BACKEND = "/usr/libexec/tapolux-backend"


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
    """A running guest: Debian's kernel, a root under an overlay, real
    udev, the backend installed from `stage`, and the agent. The amd64 guest
    (`arch`, qemu.KINDS) runs on this machine's root; the arm64 one on
    build-guest's root, with the source tree, the guest's and the stage's
    folders and `shares` seen at their own paths.

    Boots in the constructor; `close()` (or leaving the `with` block) ends it.
    The serial console, with the kernel's messages and guest-init's, is
    written to `console_log`, QEMU's own messages beside it
    (<stem>-qemu.log). `init`: what initramfs-init hands the guest to (a
    script of the kit, as the host sees it): guest-init, or logind-init for
    the guest with systemd as PID 1.
    """

    def __init__(self, guest: str | Path, stage: str | Path | None, console_log: str | Path,
                 *, arch: str = "amd64", shares: Sequence[str | Path] = (),
                 extra_args: Sequence[str] = (), memory: str = "2G", cpus: int = 2,
                 init: str | Path = HERE / "guest-init") -> None:
        guest = Path(guest).resolve()
        self.console_log = Path(console_log)
        self.run_dir = Path(tempfile.mkdtemp(prefix="tapolux-kernel-"))
        qmp_path = str(self.run_dir / "qmp")
        agent_path = str(self.run_dir / "agent")
        kernel_args = [
            "panic=-1", "loglevel=5",
            f"tapolux.init={init}", f"tapolux.guest={guest}",
            *([f"tapolux.stage={Path(stage).resolve()}"] if stage else []),
        ]
        if KINDS[arch].root is not None:
            # A root of its own: the host's folders that guest-init and the
            # cases use, seen at their own paths.
            wanted = [SOURCE_ROOT, guest, *([Path(stage).resolve()] if stage else []),
                      *(Path(path).resolve() for path in shares)]
            kernel_args.append("tapolux.share=" + ",".join(map(str, outermost(wanted))))
        self.arch = arch
        self.command = qemu_command(arch, guest, kernel_args, self.console_log, qmp_path,
                                    agent_path, extra_args=extra_args, memory=memory, cpus=cpus)
        started = time.monotonic()
        self.qemu_log = self.console_log.with_name(self.console_log.stem + "-qemu.log")
        self.qemu = start_qemu(self.command, self.qemu_log)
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


def outermost(paths: Iterable[Path]) -> list[Path]:
    """`paths` without those that lie in another of them."""
    chosen: list[Path] = []
    for path in sorted(set(paths)):
        if not any(path.is_relative_to(outer) for outer in chosen):
            chosen.append(path)
    return chosen
