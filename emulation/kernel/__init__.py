# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The kernel tier of the kit: the backend, built and installed as a
distribution would, run on Debian 12's own kernel in QEMU, with real evdev
nodes behind real drivers, real udev, and input sent from outside through
QEMU's PS/2, USB and virtio devices (tests/kernel).

Two machine kinds (qemu.KINDS): amd64, whose guest runs this machine's own
root as described next, and arm64 (QEMU's virt board under
qemu-system-aarch64), whose guest runs a root that build-guest makes from
Debian's arm64 packages with the armhf libraries beside them, so that one
guest runs the arm64 build and the armhf one (AArch32 user space); it sees
the host's source tree, build folders and any folder asked for at their own
paths (tapolux.share=), and has the same PCI and USB devices, but no PS/2
ones (tests/kernel/test_abis.py).

The amd64 guest boots under TCG (KVM does not work here) with this machine's root
file system, shared read-only through 9p, as the lower layer of an overlay
on a tmpfs: it runs this machine's libinput, udev, polkit and Python, and
sees every host file at its own path, the source tree included. A process
that uses the tier runs as root on the host, imports it as the package
`emulation.kernel` with the top of the source tree on its Python path, and
needs the tools of scripts/install-deps (check_tools says what is missing).
By hand, as `meson test --suite kernel` does:

    TAPOLUX_KERNEL_DIR=build/tests/kernel python3 -m pytest tests/kernel

One job per file:
- `build-guest OUTPUT [ARCH]` (bash; ARCH amd64 or arm64): downloads the
  current linux-image-*-ARCH package with apt-get (kept in OUTPUT: a second
  run downloads nothing), extracts the kernel and its modules, runs depmod,
  and builds the busybox initramfs with the modules that mounting the root
  takes; for arm64 also the guest's root (OUTPUT/root, mmdebstrap's extract
  variant, made anew when its package list changes).
- `stage-backend SOURCE BUILD STAGE [ARCH]` (bash): the backend built with
  Debian's hardening flags (dpkg-buildflags), --buildtype=plain
  --prefix=/usr -Dtests=disabled, installed into STAGE with DESTDIR: the
  program at /usr/libexec/tapolux-backend, the polkit action, the
  documentation; with ARCH cross-built (cross/ARCH.ini, that
  architecture's flags).
- `initramfs-init` (busybox sh): mounts the root shared as "hostroot" and
  the overlay, shows the folders of tapolux.share= from "hostshare", and
  switch_roots into guest-init.
- `guest-init` (bash, PID 1): proc, sys, dev, a fresh /run (the host's /tmp
  stays visible, to hand files to the guest); build-guest's module tree at
  /lib/modules/<release>; the modules the cases need (evdev, uinput,
  psmouse, xhci_pci, usbhid, hid_generic, virtio_input, the ACPI button),
  with those no case needs blacklisted; `systemd-udevd --daemon`, trigger,
  settle (nodes come out root:input 0660); the staged backend copied onto
  /; then the agent. Nothing else runs: no logind, no acpid, no dbus.
- `logind-init` (bash): the other guest, the logind guest, for
  tests/kernel/test_sessions.py. As PID 1 it writes into the overlay's
  /etc the users tapolux-a and tapolux-b, autologin gettys on tty1 (a),
  tty2 (b) and tty3 (root), a udev rule that gives a's user the port
  org.tapolux.session, masks for units a test guest does not need, and
  the unit tapolux-agent.service; then it execs systemd, which runs
  systemd-udevd, systemd-logind, the system bus and polkitd as units. The
  unit (`logind-init agent`) loads the modules and runs the agent on
  org.tapolux.agent, outside every session; a's login shell runs a
  second agent on org.tapolux.session, inside a's session.
- `blacklist.conf`: the modules both guests keep from loading.
- `agent.py` (guest): the server the host drives over a virtio-serial port
  (`agent.py NAME`: the port called NAME, org.tapolux.agent without it),
  JSON lines, each request in a thread of its own: spawn, read, output,
  write, close_stdin, close_stdout, stall, signal, poll, wait, release,
  run, call, put, ping (its docstring has each one's arguments). `call` runs
  "package.module:function" with JSON arguments: guest-side code of the kit
  is a plain function in a module, imported once in the agent, so module
  state lasts between calls (a uinput device, a reader).
- `evdev.py` (guest): the second reader. `devices()` ({node: name},
  EVIOCGNAME), `nodes_named(names)`, `new_nodes(before, count)`,
  `start_reading(nodes)` /
  `take_events(reader, until, count, timeout)` / `stop_reading(reader)`:
  events as [node, sec, usec, type, code, value] on the monotonic clock,
  taken by whole frames; `time_stamp_of(event)`: the time_stamp the backend
  writes for it; EV_SYN, EV_KEY, EV_REL, EV_ABS.
- `looks.py` (guest): `open_files(pid)`, `wait_ready(pid, nodes)` (every
  node open and the main thread in its wait for input), `activity(pid)`
  (CPU ticks and context switches summed over the threads, and the number
  of threads), `activity_over(pid, seconds)` (before and after a window on
  the guest's clock).
- `build.py` (host): `build_guest(output, arch="amd64")`,
  `stage_backend(source, build, stage, arch=None)`: the two scripts,
  raising CalledProcessError with their output; `build_preload(source,
  arch, output)`: the attempts module cross-built for `arch`.
- `abis.py` (host): the ABIs whose backend runs on the amd64 guest: ABIS,
  NATIVE ("amd64"), BACKENDS ({ABI: its path in the guest}: amd64's where a
  package puts it, i386's at /usr/libexec/i386/tapolux-backend, run through
  the kernel's 32-bit entry), SECCOMP_ARCHES (libseccomp's names);
  `install(machine, abi, stage)` puts a cross-built stage's program there.
- `qemu.py` (host): QEMU and its command line. DEVICES: PS/2 keyboard and
  mouse, a qemu-xhci bus ("xhci.0") with a USB keyboard, mouse and tablet,
  a virtio keyboard and mouse, the ACPI power button, and the agent's
  virtio-serial port; CONSOLES and SPARE_CONSOLES: the virtio-gpu devices
  that keyboards and tablets are bound to (`display=`; a device plugged in
  later takes a spare one); KEYBOARDS and POINTERS: how events reach each
  one; DEVICE_NAMES: {(kind, which): the kernel's name} of each device, for
  `nodes_named`. KINDS: {arch: Kind (QEMU's program and package, machine,
  console, root)}. `qemu_command(arch, guest, kernel_args, console_log,
  qmp_path, agent_path, extra_args=, memory=, cpus=)`: the whole command
  line;
  `start_qemu(command, log)`: the process (killed when its parent ends);
  `check_tools(arch="amd64")` raises testbed.Unavailable without root or
  a tool;
  `key_event(qcode, down)`: QMP's InputEvent of a key. SOURCE_ROOT: the
  top of the source tree.
- `qmp.py` (host): `Qmp(path)`: `execute(command, **arguments)` (QEMU's
  error as RuntimeError), `wait_event(name, timeout, **data)`, `close()`.
- `agent_client.py` (host): `Agent(path, timeout)`, the client of agent.py
  (`hello`: the agent's first message; `request(op, wait, **args)` from
  any thread, answered by id; `close()`); `AgentError`: a failure in the
  guest, with its traceback; `encode`/`decode` (base64 of the data).
- `guest_process.py` (host): a program in the guest as a frontend reads
  it. `GuestProcess(agent, argv, **options)`: `pid`, `read_records(n)` /
  `read_lines(n)` (every line through parse_records: schema and exact
  layout), `read_bytes(stream, lines=, pattern=, timeout=)`, `unread()`,
  `rest()` (once ended; the output must end with a whole record),
  `send(data)`, `close_stdin()`, `close_stdout()` (walks away as a
  reader), `stall(stalled)` (stops or resumes reading stdout),
  `signal(signum)`, `poll()`, `running()`, `wait(timeout)` (negative: the
  signal), `stop()` (stop command, status 0 checked, the rest),
  `terminate()`, `stderr`, `release()`. `stop_all(programs)`: at the end
  of a case, stops what still runs (status 0 checked), releases every one,
  and returns what went wrong.
- `machine.py` (host):
  `Machine(guest, stage, console_log, arch="amd64", shares=(),
  extra_args=(), memory="2G", cpus=2, init=guest-init)`
  boots (`boot_seconds`, `kernel_release`; a context manager; `close()`
  kills QEMU) with the devices of qemu.DEVICES; `extra_args` adds QEMU
  arguments. Input: `press(qcode, keyboard)`, `release`, `keys(qcodes,
  keyboard)` (KEYBOARDS: "ps2", "usb", "virtio", or a console's id);
  `button(name, down, pointer)`, `move(dx, dy, pointer)`, `move_to(x, y,
  pointer)`, `wheel(steps, pointer)` (POINTERS: "ps2", "usb-mouse",
  "usb-tablet", "virtio-mouse", or a console's id); `held` and
  `release_all()`; `powerdown()` (KEY_POWER on "Power Button");
  `device_add(driver, **properties)`, `device_del(id)` (waits for
  DEVICE_DELETED); `send_events(events, console)`, `qmp_command`, `hmp`,
  `mouse_index(name)`. The agent: `request(op, wait, **args)`,
  `call(function, *args, wait=0, **kwargs)`, `run(argv, check=True,
  input=b"", timeout, **options)` (a CompletedProcess), `put_file(path,
  data, mode)`, `spawn(argv, **options)` and `start_backend(args=(),
  **options)` (a GuestProcess; options: env, user, group, groups
  (setpriv), cwd, stdin), `wait_ready(process, nodes)`,
  `nodes_named(names)`, `devices()`, `new_nodes(before, count)` (a device
  plugged in later: its name may be that of one already there),
  `read_nodes(nodes)` (a NodeReader), `activity(process)`.
  `NodeReader`: `take(until, count, timeout)`, `key(node, code, value)`
  (waits for that EV_KEY event, checks that everything taken meanwhile came
  through `node`, returns the event and what was taken), `close()`.
  BACKEND: the installed program's path.
- `messages.py` (host): `backend_messages(stderr)`: the backend's lines of
  standard error without libinput's complaints about a guest that runs
  slow ("event processing lagging behind", a timer's expiry in the past);
  `attempts_problems(stderr)`: what is wrong with the standard error of a
  backend that ran the attempts module (both threads, every action
  refused, a public file refused by Landlock, nothing else said).
- `playing.py` (host): what the cases of every guest play and read back:
  `use_present(machine, nodes, events, backend, present)` (a press and a
  release on each listed device, exactly their records),
  `read_trace(machine, backend, path)` (a traced backend's whole strace log
  once strace has written its end).
- `plugging.py` (host): USB devices plugged in and pulled out while the
  guest runs (QMP device_add/device_del on "xhci.0"): `plug(machine,
  driver, device_id, **properties)` (a `Plugged`: id, driver, node; a
  keyboard or tablet bound to a spare console), `unplug(machine, plugged)`,
  `send_key(machine, plugged, qcode, down)`, `send_button`, `change(reader,
  node, code, down, send)` (one key or button change, waiting until a
  second reader saw it), `mouse_indexes`, `evdev_nodes`,
  `guest_time_stamp(machine)`.
- `uinput.py` (guest and host): THE module for uinput devices. Guest side:
  `create(description, read_back_events=True)` makes a uinput device from
  a kit Device (dataclasses.asdict of it) with raw ioctls: name and ids,
  event types, key, relative, absolute (ranges, resolutions), switch, LED
  and MSC codes, input properties, autorepeat; with `read_back_events` a
  reader of its node keeps what the kernel made of each frame. `play(scripts)`
  plays hardware.play_into over the devices made, keeping the script's gaps,
  and returns every frame as the kernel passed it on; `send_key(id, code,
  down)`; `destroy(id)`. `keyboard(name, keys, product)`: a bare keyboard's
  Device (only its keys: no scan codes, LEDs or autorepeat), for the
  guest's own typing; `key_frame(code, value)`: one key change and its
  report, as written. Host side: `Replicas(machine, devices)` (made, and
  seen by udev), `play({device: script})` (a `Played`: start and `Frame`s),
  `send_key(device, code, down)`, `close()`.
- `typist.py` (guest): a uinput.keyboard with the main block (KEY_ESC to
  KEY_F12) made through uinput.create, that udev has configured when
  `create(name, timeout)` returns ({"number", "node"}); `play(number,
  changes, interval)` writes [code, value] changes on a schedule of
  `interval` s, so that a late wake-up does not slow the pace; `destroy`.
- `backlog.py` (guest): what builds up behind a stalled reader:
  `set_pipe_size(pid, fd, size)`, and a second reader of a node that reads
  nothing until asked (`open_unread(node)`, `read_unread(number)`: the
  SYN_DROPPED it found, as the stalled backend's libinput finds them).
- `stall.py` (host): a frontend that stops reading the backend's output
  while the typist types, then reads again: `Typist(machine)` (`node`,
  `play(changes, interval)`, `close()`), `stall_while(machine, backend,
  typist, changes, interval)` (a `Stall`: what was typed, the records that
  came, the typing and recovery times, the drops), `check_keys(records,
  pressed)`, `set_pipe_size`, `taps`, `letters`; shared by the kernel
  tier's stall test and scripts/measure-stall.
- `polkit.py` (guest): polkit as a desktop has it, for pkexec:
  `start(users)` ({user: [uid, gid]}) / `stop()` (the system bus and
  polkitd, by hand: the guest has no systemd and no sessions),
  `set_rule(name, text, user, action, expected)` (a rule in
  /etc/polkit-1/rules.d, waited for until polkitd answers accordingly),
  `check`, `as_user`, `pause_polkitd`, and looks at processes:
  `executable`, `running`, `kill_as` (a thread's status and a group's id
  come from `containment.py`).
- `logind.py` (guest and host): the logind guest. Guest side: USER_A,
  USER_B, LOGINS ({console: user}), `seat()` (seat0's state file under
  /run/systemd/seats: ACTIVE=, ...), `sessions()` (each session's state
  file), `login_sessions()` ({console: session id}), `wait_sessions()`,
  `switch_to(number)` (VT_ACTIVATE and VT_WAITACTIVE on /dev/tty0, then
  waits until logind has that console's session in front),
  `session_of(pid)` (from its cgroup, as sd-login finds it),
  `wait_devices_closed(pid)` (both threads running, no evdev node open,
  the main thread in its wait: a backend past its start-up that let its
  devices go). Host side: `check_tools()`
  (systemd, pam_systemd, polkit, pkexec, dbus, or Unavailable);
  `Seat(guest, stage, console_log, extra_args=())` boots it and waits for
  the three sessions with tty1's in front (`machine`, `agent`: the
  session agent, `sessions`, `boot_seconds`; a context manager), with
  `wait_sessions()` (again, after a session ended), `switch_to(number)`, `active()`, `spawn_in_session(argv)` (a
  GuestProcess started by a's agent, inside a's session: `pkexec BACKEND`
  is a frontend's start), `wait_devices_closed(pid)`, `close()`.
- `dismissing_agent.py` (guest, a program run as root): a polkit
  authentication agent that cancels every dialog, with `pkexec PROGRAM` run
  under it as a frontend runs it; prints {"status", "stdout", "stderr",
  "asked"} as one JSON line once pkexec has ended.
- `containment.py` (guest): what the containment cases look at, as root:
  `thread_statuses(pid)` (the status fields that show what a thread may
  do), `node_access_modes(pid)`, `landlock_abi()`, `security_modules()`,
  `group_id(name)`; and the attempts module's targets (emulation.attempts'
  Targets, the emulated bed's): `make_targets()` (the environment that names
  them), `targets_changed()`, `remove_targets()`.

What QEMU's devices do (testing notes, "A real kernel in QEMU"): the PS/2
keyboard takes the events sent to no console, queues only 16 bytes and does
not repeat a held key; the USB and virtio keyboards do (the kernel's own
repeat, value 2). The USB devices report a state: wait until the guest has
seen each change (NodeReader.key) before sending the next, or a press and a
release cancel out; the USB tablet has three buttons, the mice five. The
PS/2 and USB mice share the unbound pointer events: `button`/`move` pick one
with mouse_set each time.
"""

from .build import build_guest, stage_backend
from .agent_client import Agent, AgentError
from .guest_process import GuestProcess, stop_all
from .machine import BACKEND, Machine, NodeReader
from .qemu import (CONSOLES, DEVICE_NAMES, DEVICES, KEYBOARDS, POINTERS, SOURCE_ROOT,
                   SPARE_CONSOLES, check_tools)
from .qmp import Qmp

__all__ = [
    "Agent", "AgentError", "BACKEND", "CONSOLES", "DEVICES", "DEVICE_NAMES", "GuestProcess",
    "KEYBOARDS", "Machine", "NodeReader", "POINTERS", "Qmp", "SOURCE_ROOT", "SPARE_CONSOLES",
    "build_guest", "check_tools", "stage_backend", "stop_all",
]
