# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The gestures on the laptop's replicas (emulation.hardware.laptop()) and the
records each must give: one table, played on the emulated test bed
(tests/emulated/test_hardware.py) and into uinput devices on a real kernel
(tests/kernel/test_replicas.py).

libinput decides which gestures become key and button events, by its own
defaults: the records are what it gives. Every case ends with Escape tapped
on the keyboard, well after the gesture (`with_sentinel`): once that is in,
everything before it has been read, so a gesture that gives nothing is seen
to give nothing, and the next case starts from rest.

CASES: (replica, gesture, Gesture, expected), expected being the records due
as (code, state, time in the gesture, µs).
"""

from __future__ import annotations

import dataclasses
from typing import Callable

from . import hardware
from .devices import BTN_EXTRA, BTN_LEFT, BTN_MIDDLE, BTN_RIGHT, BTN_SIDE, Event
from .hardware import (BTN_0, BTN_1, BTN_2, KEY_ESC, KEY_POWER, chord, click, hold, keyed, lid,
                       merged, nudge, press, swipe)
from .records import record

L = hardware.laptop()
# The first event of a gesture, in µs after the start of its replay, and the
# Escape after its last one: far enough for the devices to be at rest
# again (no timer of libinput's running, no touchpad disabled by typing or
# by the TrackPoint).
T0 = 300_000
SENTINEL_GAP = 300_000
A, B, C = 30, 48, 46  # KEY_A, KEY_B, KEY_C

NAMES = {BTN_LEFT: "BTN_LEFT", BTN_RIGHT: "BTN_RIGHT", BTN_MIDDLE: "BTN_MIDDLE",
         BTN_SIDE: "BTN_SIDE", BTN_EXTRA: "BTN_EXTRA", KEY_POWER: "KEY_POWER",
         KEY_ESC: "KEY_ESC", A: "KEY_A", B: "KEY_B", C: "KEY_C"}

# Points on a touch surface, as fractions of its width and height.
MIDDLE, BOTTOM_RIGHT, BOTTOM_LEFT = (0.5, 0.4), (0.8, 0.95), (0.2, 0.95)


@dataclasses.dataclass(frozen=True)
class Gesture:
    """What each device replays (by the Laptop field that names it)."""

    scripts: dict[str, list[Event]]

    @property
    def end(self) -> int:
        return max(script[-1][0] for script in self.scripts.values())


def clickpad_click(where, fingers=1):
    """Fingers rest on the pad, which is pushed down and let go under them."""
    spots = [where, (where[0] - 0.2, where[1])][:fingers]
    return Gesture({"clickpad": merged(hold(L.clickpad, spots, T0, T0 + 400_000),
                                       click(BTN_LEFT, T0 + 100_000, 150_000))})


def trackpoint_buttons(*codes, held=100_000):
    """The TrackPoint's buttons, one after the other, as the touchpad reports them."""
    return Gesture({"clickpad": merged(*(click(code, T0 + i * 300_000, held)
                                         for i, code in enumerate(codes)))})


def lid_while_typing():
    return Gesture({"keyboard": merged(keyed(A, T0), keyed(B, T0 + 400_000),
                                       keyed(C, T0 + 800_000)),
                    "lid": merged(lid(True, T0 + 200_000), lid(False, T0 + 600_000))})


CASES = [
    ("clickpad", "click, main area", clickpad_click(MIDDLE),
     [(BTN_LEFT, 1, T0 + 100_000), (BTN_LEFT, 0, T0 + 250_000)]),
    ("clickpad", "click, bottom-right area", clickpad_click(BOTTOM_RIGHT),
     [(BTN_RIGHT, 1, T0 + 100_000), (BTN_RIGHT, 0, T0 + 250_000)]),
    ("clickpad", "click, bottom-left area", clickpad_click(BOTTOM_LEFT),
     [(BTN_LEFT, 1, T0 + 100_000), (BTN_LEFT, 0, T0 + 250_000)]),
    ("clickpad", "two-finger click, main area", clickpad_click(MIDDLE, fingers=2),
     [(BTN_LEFT, 1, T0 + 100_000), (BTN_LEFT, 0, T0 + 250_000)]),
    ("clickpad", "one-finger tap", Gesture({"clickpad": hold(L.clickpad, [MIDDLE], T0,
                                                              T0 + 60_000)}), []),
    ("clickpad", "two-finger tap",
     Gesture({"clickpad": hold(L.clickpad, [MIDDLE, (0.3, 0.4)], T0, T0 + 60_000)}), []),
    ("clickpad", "finger motion",
     Gesture({"clickpad": swipe(L.clickpad, [(0.3, 0.3)], (0.4, 0.2), T0, 300_000)}), []),
    ("clickpad", "two-finger scroll",
     Gesture({"clickpad": swipe(L.clickpad, [(0.4, 0.2), (0.6, 0.2)], (0, 0.5), T0,
                                400_000)}), []),
    ("trackpoint", "left and right buttons", trackpoint_buttons(BTN_0, BTN_1),
     [(BTN_LEFT, 1, T0), (BTN_LEFT, 0, T0 + 100_000),
      (BTN_RIGHT, 1, T0 + 300_000), (BTN_RIGHT, 0, T0 + 400_000)]),
    ("trackpoint", "middle button", trackpoint_buttons(BTN_2),
     # The press waits for the release: the button also scrolls.
     [(BTN_MIDDLE, 1, T0), (BTN_MIDDLE, 0, T0 + 100_000)]),
    ("trackpoint", "middle button held, stick moved",
     Gesture({"clickpad": click(BTN_2, T0, 800_000),
              "trackpoint": nudge([(0, 3)] * 30, T0 + 300_000)}), []),
    ("trackpoint", "stick moved", Gesture({"trackpoint": nudge([(2, 1)] * 30, T0)}), []),
    ("trackball", "left, then right", Gesture({"trackball": merged(
        click(BTN_LEFT, T0, 100_000), click(BTN_RIGHT, T0 + 300_000, 100_000))}),
     [(BTN_LEFT, 1, T0), (BTN_LEFT, 0, T0 + 100_000),
      (BTN_RIGHT, 1, T0 + 300_000), (BTN_RIGHT, 0, T0 + 400_000)]),
    ("trackball", "side and extra buttons", Gesture({"trackball": merged(
        click(BTN_SIDE, T0, 100_000), click(BTN_EXTRA, T0 + 300_000, 100_000))}),
     [(BTN_SIDE, 1, T0), (BTN_SIDE, 0, T0 + 100_000),
      (BTN_EXTRA, 1, T0 + 300_000), (BTN_EXTRA, 0, T0 + 400_000)]),
    # Pressed in one report, so that no timer of libinput's comes between the
    # two presses, however late it reads them.
    ("trackball", "left+right together", Gesture({"trackball": merged(
        chord([BTN_LEFT, BTN_RIGHT], T0), press(BTN_LEFT, T0 + 200_000, value=0),
        press(BTN_RIGHT, T0 + 220_000, value=0))}),
     [(BTN_MIDDLE, 1, T0), (BTN_MIDDLE, 0, T0 + 200_000)]),
    ("trackball", "middle button (disabled by a quirk)",
     Gesture({"trackball": click(BTN_MIDDLE, T0, 100_000)}), []),
    ("power button", "press", Gesture({"power": click(KEY_POWER, T0, 150_000)}),
     [(KEY_POWER, 1, T0), (KEY_POWER, 0, T0 + 150_000)]),
    ("lid + keyboard", "lid closed and opened while typing", lid_while_typing(),
     [(A, 1, T0), (A, 0, T0 + 50_000),
      (B, 1, T0 + 400_000), (B, 0, T0 + 450_000),
      (C, 1, T0 + 800_000), (C, 0, T0 + 850_000)]),
    ("lid + clickpad", "click with the lid closed", Gesture({
        "lid": merged(lid(True, T0), lid(False, T0 + 800_000)),
        "clickpad": merged(hold(L.clickpad, [MIDDLE], T0 + 200_000, T0 + 600_000),
                           click(BTN_LEFT, T0 + 300_000, 150_000))}), []),
    ("touchscreen", "one-finger touch",
     Gesture({"touchscreen": hold(L.touchscreen, [MIDDLE], T0, T0 + 150_000)}), []),
    ("touchscreen", "two-finger touch",
     Gesture({"touchscreen": hold(L.touchscreen, [MIDDLE, (0.7, 0.4)], T0,
                                  T0 + 150_000)}), []),
]

CASE_IDS = [f"{replica}: {gesture}" for replica, gesture, *_ in CASES]


def with_sentinel(gesture: Gesture) -> dict[str, list[Event]]:
    """The gesture's scripts, with Escape tapped on the keyboard after it."""
    scripts = dict(gesture.scripts)
    scripts["keyboard"] = merged(scripts.get("keyboard", []),
                                 keyed(KEY_ESC, gesture.end + SENTINEL_GAP))
    return scripts


def sentinel(gesture: Gesture) -> list[tuple[int, int, int]]:
    """The Escape's records due, as `expected` in CASES has them."""
    end = gesture.end + SENTINEL_GAP
    return [(KEY_ESC, 1, end), (KEY_ESC, 0, end + 50_000)]


def is_sentinel_release(change: tuple[str, int, int]) -> bool:
    return change == ("KEYBOARD_KEY", KEY_ESC, 0)


def change_of(decoded: dict) -> tuple[str, int, int]:
    """(kind, code, state) of a record, as peer.peer_changes gives them."""
    return decoded["event_name"], decoded["key_code"], decoded["state_code"]


def records_due(expected: list[tuple[int, int, int]],
                time_stamp_of: Callable[[int, int, int], int]) -> list[dict]:
    """The records of `expected`; time_stamp_of(code, state, time in the
    gesture) gives each one's time_stamp."""
    return [record(time_stamp_of(code, state, t), NAMES[code], code, state,
                   "KEYBOARD_KEY" if code < BTN_0 else "POINTER_BUTTON")
            for code, state, t in expected]
