# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""Reading what `strace -f -o FILE` wrote of a contained backend: the calls
made after its system-call filter was installed, which of them the filter
refused, and the calls a session may see refused, each with its reason.

The emulated bed (tests/emulated/test_calls.py) and the real kernel
(tests/kernel/test_calls.py) read their traces with this, so that both
judge a refusal alike. strace must write one line per call with its thread
id in front (-f with -o and no -ff); a call another thread interrupted is
split into "<unfinished ...>" and "<... name resumed>", and is joined here
into one call at the place where it returned.
"""

from __future__ import annotations

import collections
import re
from typing import Iterator, NamedTuple

# What the filter answers for a call it does not allow, and for socket().
REFUSED_ERRNO = "ENOSYS"
REFUSED_SOCKET_ERRNO = "EPERM"

# The calls a session may see refused, and why that is right.
EXPECTED_REFUSALS = {
    "clone3": "the C library's pthread_create tries it first and falls back to clone on ENOSYS;"
              " its flags lie where a filter cannot read them",
    "faccessat2": "the C library's faccessat() (libudev: whether a device's uevent file"
                  " exists) tries it first and falls back to faccessat on ENOSYS",
    "socket": "libwacom's device monitor (glib) tries a netlink socket for a new tablet and"
              " goes on without one (on a real kernel once for each Wacom device libinput"
              " looks up, the pen's and the touchscreen's nodes alike); under the emulation"
              " umockdev's socket for a node opened later is answered by the kit from the spare"
              " sockets it made before the filter",
    "getsockopt": "libudev reads its new monitor socket's receive buffer size, to bump it,"
                  " when the session comes back to the front, and goes on without",
    "setsockopt": "libudev asks a larger receive buffer (SO_RCVBUF, SO_RCVBUFFORCE) for that"
                  " socket and goes on with the default one; the options the monitor needs"
                  " are allowed",
    "unlink": "under the emulation only: umockdev removes a stale socket file before it"
              " binds its stand-in for the monitor's netlink socket, which the kit's broker"
              " has already bound",
}

FILTER_INSTALLED = re.compile(r"^seccomp\(SECCOMP_SET_MODE_FILTER, .*\) = 0$")
CALL = re.compile(r"^(?P<pid>\d+) +(?:<\.\.\. (?P<resumed>\w+) resumed>|(?P<name>\w+)\()"
                  r"(?P<rest>.*)$")
UNFINISHED = " <unfinished ...>"
RESULT = re.compile(r"\) += (?P<value>-?\d+|\?|0x[0-9a-f]+)(?: (?P<errno>E[A-Z0-9]+))?")
# An ioctl's request as strace decodes it: a name (EVIOCGNAME(256)), or the
# number's parts (_IOC(...)) or the number itself where it knows no name.
IOCTL_REQUEST = re.compile(r"^\d+, (?P<request>_IOC\([^)]*\)|[A-Z][A-Z0-9_]*|0x[0-9a-f]+)")


class Call(NamedTuple):
    """A call that returned: its name, its errno (None if it succeeded),
    and its arguments and result as strace wrote them."""

    name: str
    error: str | None
    text: str

    @property
    def ioctl_request(self) -> str | None:
        """An ioctl's request name ("EVIOCGNAME", "EVIOCSCLOCKID"): its
        size, in parentheses after EVIOCG* names, left out."""
        if self.name != "ioctl":
            return None
        found = IOCTL_REQUEST.match(self.text)
        return found["request"] if found else "?"


def calls(trace: str) -> Iterator[Call]:
    """Every call of the trace that returned, in any thread, in the order
    they returned; an unfinished call is joined with its resumption."""
    pending: dict[str, str] = {}  # thread id: the start of its unfinished call
    for line in trace.splitlines():
        found = CALL.match(line)
        if not found:
            continue  # signals, exits
        pid, rest = found["pid"], found["rest"]
        if found["resumed"]:
            name = found["resumed"]
            rest = pending.pop(pid, "") + rest
        else:
            name = found["name"]
        if rest.endswith(UNFINISHED):
            pending[pid] = rest[:-len(UNFINISHED)]
            continue
        result = RESULT.search(rest)
        if result:
            yield Call(name, result["errno"], rest)


def calls_after_filter(trace: str) -> Iterator[Call]:
    """Every call that returned after the filter was installed, in any
    thread; an unfinished call is counted where strace shows it resumed."""
    installed = False
    for call in calls(trace):
        if installed:
            yield call
        else:
            installed = FILTER_INSTALLED.match(f"{call.name}({call.text}") is not None


def refused(name: str, error: str | None) -> bool:
    """Whether the filter, not the kernel, answered: every call the backend
    uses exists on this kernel, and nothing it allows answers ENOSYS."""
    return error == REFUSED_ERRNO or (name == "socket" and error == REFUSED_SOCKET_ERRNO)


def summary(trace: str) -> tuple[collections.Counter, collections.Counter]:
    """The calls seen after the filter, and those it refused, with counts."""
    seen: collections.Counter = collections.Counter()
    refusals: collections.Counter = collections.Counter()
    for call in calls_after_filter(trace):
        seen[call.name] += 1
        if refused(call.name, call.error):
            refusals[call.name] += 1
    return seen, refusals


def unexpected_refusals(refusals: collections.Counter) -> dict[str, int]:
    """The refused calls that EXPECTED_REFUSALS does not account for."""
    return {name: count for name, count in refusals.items() if name not in EXPECTED_REFUSALS}
