# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Guest side: a polkit authentication agent whose person dismisses every
dialog, and a pkexec run under it, as a frontend sees it when the person
presses Cancel. Run as root:

    python3 dismissing_agent.py UID GID PROGRAM [ARG...]

It registers itself with polkitd as the agent of its own process, runs
`pkexec PROGRAM ARG...` as its child with user UID and group GID (pkexec
asks polkit on behalf of its parent, so this agent is the one asked), with
pipes on its streams as a frontend has them, and answers every request
to authenticate with polkit's Cancelled error. Once pkexec has ended it
writes one line of JSON: {"status", "stdout", "stderr", "asked"}, where
`asked` lists the action of every request it dismissed.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402  pylint: disable=wrong-import-position

AGENT_PATH = "/org/tapolux/DismissingAgent"
INTERFACE = """
<node>
  <interface name="org.freedesktop.PolicyKit1.AuthenticationAgent">
    <method name="BeginAuthentication">
      <arg type="s" name="action_id" direction="in"/>
      <arg type="s" name="message" direction="in"/>
      <arg type="s" name="icon_name" direction="in"/>
      <arg type="a{ss}" name="details" direction="in"/>
      <arg type="s" name="cookie" direction="in"/>
      <arg type="a(sa{sv})" name="identities" direction="in"/>
    </method>
    <method name="CancelAuthentication">
      <arg type="s" name="cookie" direction="in"/>
    </method>
  </interface>
</node>
"""


def start_time() -> int:
    """This process's start time in clock ticks since boot, as polkit
    identifies a process (field 22 of /proc/self/stat)."""
    with open("/proc/self/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[19])


def register(bus: Gio.DBusConnection, asked: list[str]) -> None:
    """Export the agent and register it with polkitd for this process."""

    def answer(_connection, _sender, _path, _interface, method, parameters, invocation):
        if method == "BeginAuthentication":
            asked.append(parameters.unpack()[0])
            invocation.return_dbus_error("org.freedesktop.PolicyKit1.Error.Cancelled",
                                         "The person dismissed the dialog")
        else:
            invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus.register_object(AGENT_PATH, node.interfaces[0], answer, None, None)
    subject = ("unix-process", {"pid": GLib.Variant("u", os.getpid()),
                                "start-time": GLib.Variant("t", start_time())})
    bus.call_sync("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                  "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent",
                  GLib.Variant("((sa{sv})ss)", (subject, "C.UTF-8", AGENT_PATH)), None,
                  Gio.DBusCallFlags.NONE, -1, None)


def main() -> None:
    uid, gid, *argv = sys.argv[1:]
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    asked: list[str] = []
    register(bus, asked)
    pkexec = subprocess.Popen(
        ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--init-groups", "--", "pkexec", *argv],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    loop = GLib.MainLoop()
    outputs: dict[str, bytes] = {}

    def collect() -> None:
        # pkexec's output is a line or two: the pipes never fill up.
        outputs["stdout"], outputs["stderr"] = pkexec.communicate()
        GLib.idle_add(loop.quit)

    threading.Thread(target=collect, daemon=True).start()
    loop.run()
    print(json.dumps({"status": pkexec.returncode, "stdout": outputs["stdout"].decode(),
                      "stderr": outputs["stderr"].decode(), "asked": asked}))


if __name__ == "__main__":
    main()
