# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""The kernel tier (draft: see the final description below once written)."""

from .build import build_guest, stage_backend
from .machine import (BACKEND, CONSOLES, DEVICE_NAMES, DEVICES, KEYBOARDS, POINTERS,
                      SOURCE_ROOT, SPARE_CONSOLES, Agent, AgentError, GuestProcess, Machine,
                      NodeReader, Qmp, check_tools)
