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
from pathlib import Path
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
}

# strace -X verbose writes a constant as its number and its name in a comment,
# -n the call's number after the thread id; either may be there or not.
FILTER_INSTALLED = re.compile(
    r"^seccomp\((?:0x1 /\* )?SECCOMP_SET_MODE_FILTER(?: \*/)?, .*\) = 0$")
CALL = re.compile(r"^(?P<pid>\d+) +(?:\[ *(?P<number>\d+)\] )?"
                  r"(?:<\.\.\. (?P<resumed>\w+) resumed>|(?P<name>\w+)\()(?P<rest>.*)$")
UNFINISHED = " <unfinished ...>"
RESULT = re.compile(r"\) += (?P<value>-?\d+|\?|0x[0-9a-f]+)(?: (?P<errno>E[A-Z0-9]+))?")
# An ioctl's request as strace decodes it: a name (EVIOCGNAME(256)), or the
# number's parts (_IOC(...)) or the number itself where it knows no name.
IOCTL_REQUEST = re.compile(r"^\d+, (?:0x[0-9a-f]+ /\* )?"
                           r"(?P<request>_IOC\([^)]*\)|[A-Z][A-Z0-9_]*|0x[0-9a-f]+)")


class Call(NamedTuple):
    """A call that returned: its name, its errno (None if it succeeded),
    and its arguments and result as strace wrote them."""

    name: str
    error: str | None
    text: str
    number: int | None = None  # the call's number, where strace -n wrote it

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
        number = int(found["number"]) if found["number"] else None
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
            yield Call(name, result["errno"], rest, number)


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


# --- a session's calls, for the filter test of each architecture -----------------
#
# tests/unit/data/session-calls/<abi>.txt holds the distinct calls a whole
# session made after the filter, as that architecture names them, one a line:
#
#     <name> [<argument index>=<value> ...]
#
# with the values of the arguments the filter checks (by the kernel's order,
# from 0; a number, or "self" for the backend's own process id), so that the
# unit test can run each through that architecture's filter. "#" starts a
# comment. A socket call made through socketcall is written as socketcall
# with its sub-call ("socketcall 0=17" for recvmsg). Calls refused as
# expected (EXPECTED_REFUSALS) are left out: the session does not need them.
#
# The trace should come from `strace -f -n -X verbose -o FILE`: -n gives the
# calls' numbers, which tell socketcall from a direct call, -X verbose the
# arguments' values. Without -X verbose only evdev's requests and TCGETS are
# read from their names, and only in the encoding most architectures share.

# The arguments the filter checks, by call: their index in the kernel's order.
CHECKED_ARGUMENTS = {
    "open": 1, "openat": 2, "ioctl": 1, "fcntl": 1, "fcntl64": 1, "mmap": 2, "mmap2": 2,
    "mprotect": 2, "tgkill": 0, "kill": 0, "rt_sigqueueinfo": 0, "prlimit64": 0, "socket": 0,
}
# Where clone takes the new stack first and its flags second (strace names them).
CLONE_STACK_FIRST = {"s390", "s390x"}
# The calls whose checked argument is a process id, the backend's own ("self").
SIGNALLED_PIDS = {"tgkill", "kill", "rt_sigqueueinfo"}
# socketcall's number where an architecture has it (i386, s390x, ppc64el: 102;
# 32-bit MIPS: 4102), and the sub-call of each socket call (linux/net.h).
SOCKETCALL_NUMBERS = {102, 4102}
SOCKET_SUB_CALLS = {
    "socket": 1, "bind": 2, "connect": 3, "listen": 4, "accept": 5, "getsockname": 6,
    "getpeername": 7, "socketpair": 8, "send": 9, "recv": 10, "sendto": 11, "recvfrom": 12,
    "shutdown": 13, "setsockopt": 14, "getsockopt": 15, "sendmsg": 16, "recvmsg": 17,
    "accept4": 18, "recvmmsg": 19, "sendmmsg": 20,
}
COMMENT = re.compile(r"/\*.*?\*/")


def arguments(text: str) -> list[str]:
    """The top-level arguments of a call as strace wrote them (its text
    from after the opening parenthesis), comments left out."""
    parts, depth, current, quoted = [], 0, "", False
    text = COMMENT.sub("", text)
    for index, char in enumerate(text):
        if quoted:
            quoted = not (char == '"' and text[index - 1] != "\\")
        elif char == '"':
            quoted = True
        elif char in "([{":
            depth += 1
        elif char in ")]}":
            if depth == 0:
                parts.append(current.strip())
                return parts
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += char
    return parts


# evdev's requests by the names strace gives them, for a trace written without
# -X verbose, in the encoding of x86, ARM, s390 and RISC-V (not PowerPC's or
# MIPS's): (direction, number, size; None where the name's argument is the size).
EVDEV_REQUESTS = {
    "EVIOCGVERSION": (2, 0x01, 4), "EVIOCGID": (2, 0x02, 8), "EVIOCGREP": (2, 0x03, 8),
    "EVIOCGNAME": (2, 0x06, None), "EVIOCGPHYS": (2, 0x07, None), "EVIOCGUNIQ": (2, 0x08, None),
    "EVIOCGPROP": (2, 0x09, None), "EVIOCGMTSLOTS": (2, 0x0a, None), "EVIOCGKEY": (2, 0x18, None),
    "EVIOCGLED": (2, 0x19, None), "EVIOCGSND": (2, 0x1a, None), "EVIOCGSW": (2, 0x1b, None),
    "EVIOCSCLOCKID": (1, 0xa0, 4),
}
EVENT_TYPES = {"EV_SYN": 0, "EV_KEY": 1, "EV_REL": 2, "EV_ABS": 3, "EV_MSC": 4, "EV_SW": 5,
               "EV_LED": 0x11, "EV_SND": 0x12, "EV_REP": 0x14, "EV_FF": 0x15, "EV_PWR": 0x16}
# By the session files' names and by libseccomp's.
GENERIC_ENCODING_ABIS = {"x86_64", "i386", "x86", "x32", "aarch64", "arm", "s390x", "riscv64"}


def named_request(request: str, abi: str) -> int:
    """An ioctl request as strace names it without -X verbose: evdev's
    (EVIOCGNAME(255), EVIOCGBIT(EV_KEY, 96), EVIOCGABS(ABS_X): an axis is
    read as the first, which the filter judges alike) and TCGETS."""
    if abi not in GENERIC_ENCODING_ABIS:
        raise ValueError(f"{request}: trace {abi} with -X verbose")
    name, _, inside = request.partition("(")
    given = [part.strip() for part in inside.rstrip(")").split(",")] if inside else []
    if name == "TCGETS":
        return 0x5401
    if name == "EVIOCGBIT":
        kind = EVENT_TYPES.get(given[0]) if not given[0].isdigit() else int(given[0])
        return (2 << 30) | (int(given[1]) << 16) | (ord("E") << 8) | (0x20 + kind)
    if name == "EVIOCGABS":
        return (2 << 30) | (24 << 16) | (ord("E") << 8) | 0x40
    direction, number, size = EVDEV_REQUESTS[name]
    return (direction << 30) | ((size or int(given[0])) << 16) | (ord("E") << 8) | number


def value_of(argument: str) -> int:
    """An argument's number: flags joined with | are or-ed, NULL is 0."""
    argument = argument.split("=", 1)[-1] if "=" in argument.split("|")[0] else argument
    total = 0
    for part in argument.split("|"):
        part = part.strip()
        total |= 0 if part == "NULL" else int(part, 0)
    return total


def session_call(call: Call, abi: str, self_pid: int) -> str:
    """One call as a line of the session-calls file."""
    if call.name in SOCKET_SUB_CALLS and call.number in SOCKETCALL_NUMBERS:
        return f"socketcall 0={SOCKET_SUB_CALLS[call.name]}"
    given = arguments(call.text)
    checked: dict[int, int] = {}
    if call.name == "clone":
        flags = next(each for each in given if each.startswith("flags="))
        checked[1 if abi in CLONE_STACK_FIRST else 0] = value_of(flags)
    elif call.name == "ioctl" and not given[1][0].isdigit():
        checked[1] = named_request(given[1], abi)
    elif call.name in CHECKED_ARGUMENTS:
        index = CHECKED_ARGUMENTS[call.name]
        checked[index] = value_of(given[index])
    words = [call.name]
    for index, value in sorted(checked.items()):
        own = call.name in SIGNALLED_PIDS and value == self_pid
        words.append(f"{index}={'self' if own else hex(value)}")
    return " ".join(words)


def session_calls(trace: str, abi: str) -> str:
    """The session-calls file of `abi` from a whole session's trace."""
    # The main thread installs the filter: its thread id is the process id.
    self_pid = -1
    for line in trace.splitlines():
        found = CALL.match(line)
        if found and found["name"] == "seccomp" and FILTER_INSTALLED.match(
                f"seccomp({found['rest']}"):
            self_pid = int(found["pid"])
            break
    lines = set()
    for call in calls_after_filter(trace):
        if refused(call.name, call.error) and call.name in EXPECTED_REFUSALS:
            continue
        lines.add(session_call(call, abi, self_pid))
    header = (f"# The distinct calls of a whole session on {abi} after the filter, with the\n"
              "# arguments it checks (emulation/trace.py: session_calls).\n")
    return header + "".join(f"{line}\n" for line in sorted(lines))


if __name__ == "__main__":
    import sys
    if len(sys.argv) != 3:
        sys.exit("usage: python3 -m emulation.trace ABI TRACE > SESSION-CALLS")
    sys.stdout.write(session_calls(Path(sys.argv[2]).read_text(), sys.argv[1]))
