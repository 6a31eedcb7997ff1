# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""QEMU for the kernel tier: its devices, its command line, and the process.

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

import ctypes
import itertools
import os
import shutil
import signal
import subprocess
from pathlib import Path
from typing import NamedTuple, Sequence

from ..testbed import Unavailable

HERE = Path(__file__).resolve().parent
SOURCE_ROOT = HERE.parents[1]

# How long the guest may take to boot and answer, on a machine that other
# work keeps busy: the kernel reaches its init in 7-11 s under TCG on an
# idle one, udev's first pass takes a few seconds more.
BOOT_TIMEOUT = 600.0

PR_SET_PDEATHSIG = 1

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


class Kind(NamedTuple):
    """What differs between the machines the tier boots: QEMU's program and
    machine, the kernel's console, and the guest's root (None: this
    machine's own; else the folder of build-guest's output that holds it)."""

    qemu: str
    package: str
    machine: Sequence[str]
    console: str
    root: str | None


# amd64: this machine's root, with its PS/2 keyboard and mouse (i8042).
# arm64: QEMU's virt board, a root made from Debian's arm64 and armhf
# packages (build-guest); every device of DEVICES is PCI or USB, so it has
# them all, and no PS/2 ones.
KINDS = {
    "amd64": Kind("qemu-system-x86_64", "qemu-system-x86", ("-machine", "pc", "-vga", "none"),
                  "ttyS0", None),
    "arm64": Kind("qemu-system-aarch64", "qemu-system-arm", ("-machine", "virt"), "ttyAMA0",
                  "root"),
}


def check_tools(arch: str = "amd64") -> None:
    """Raise Unavailable unless this machine can run the tier's `arch`
    guest: root (to read the whole root file system and start QEMU's 9p
    server over it), QEMU, and what build-guest uses."""
    if os.geteuid() != 0:
        raise Unavailable("the kernel tier needs root (it shares / with a QEMU guest)")
    kind = KINDS[arch]
    tools = [(kind.qemu, kind.package), ("busybox", "busybox-static"), ("depmod", "kmod"),
             ("apt-get", "apt"), ("dpkg-deb", "dpkg"), ("dpkg-buildflags", "dpkg-dev"),
             ("meson", "meson"), ("udevadm", "udev")]
    if kind.root is not None:
        tools.append(("mmdebstrap", "mmdebstrap"))
    for tool, package in tools:
        if shutil.which(tool) is None:
            raise Unavailable(f"{tool} not found (apt-get install {package})")


def share_option(path: str | Path, tag: str) -> str:
    """A folder of this machine shared read-only through 9p."""
    return (f"local,path={path},mount_tag={tag},security_model=none,readonly=on,"
            "multidevs=remap")


def qemu_command(arch: str, guest: Path, kernel_args: Sequence[str], console_log: Path,
                 qmp_path: str, agent_path: str, *, extra_args: Sequence[str] = (),
                 memory: str = "2G", cpus: int = 2) -> list[str]:
    """The command line of an `arch` guest (KINDS): Debian's kernel and
    initramfs from `guest` (build-guest's folder), its root shared read-only
    through 9p ("hostroot"; for a root of its own, this machine's root too,
    as "hostshare", for tapolux.share=), the serial console into
    `console_log`, QMP and the agent's port on the two sockets, and the
    devices of DEVICES."""
    kind = KINDS[arch]
    shares = ["-virtfs", share_option("/" if kind.root is None else guest / kind.root,
                                      "hostroot")]
    if kind.root is not None:
        shares += ["-virtfs", share_option("/", "hostshare")]
    return [
        kind.qemu, "-accel", "tcg,thread=multi", "-cpu", "max",
        "-smp", str(cpus), "-m", memory, *kind.machine,
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-kernel", str(guest / "vmlinuz"), "-initrd", str(guest / "initramfs.img"),
        "-append", " ".join([f"console={kind.console}", *kernel_args]),
        "-serial", f"file:{console_log}",
        *shares,
        "-qmp", f"unix:{qmp_path},server=on,wait=off",
        "-chardev", f"socket,id=agent,path={agent_path},server=on,wait=off",
        *DEVICES, *extra_args,
    ]


def start_qemu(command: Sequence[str], log: Path) -> subprocess.Popen:
    """Start QEMU with its own messages going to `log`: a pipe that no one
    reads could fill and stop it."""
    with open(log, "wb") as output:
        return subprocess.Popen(list(command), stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT, preexec_fn=die_with_parent)


def die_with_parent() -> None:
    """In QEMU's child before the exec: it gets SIGKILL when the process that
    started it ends, so that a test run killed midway (a time-out) leaves no
    guest running."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def key_event(qcode: str, down: bool) -> dict:
    return {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": qcode}}}
