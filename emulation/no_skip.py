# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The Tapolux developers
"""A pytest plugin that turns every skip into a failure when
TAPOLUX_NO_SKIP=1.

A suite's conftest loads it with `pytest_plugins = ["emulation.no_skip"]`.
A test that cannot run for want of a tool, a file or root skips with its
reason, which suits a distribution's package build; the project's own test
script sets TAPOLUX_NO_SKIP=1, and there a test that did not run must not
pass for one that did. An expected failure (xfail) stays what it is.
"""

from __future__ import annotations

import os

import pytest

NO_SKIP = os.environ.get("TAPOLUX_NO_SKIP") == "1"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """With TAPOLUX_NO_SKIP=1 a skip, whatever its cause, is a failure."""
    outcome = yield
    report = outcome.get_result()
    if NO_SKIP and report.skipped and not hasattr(report, "wasxfail"):
        report.outcome = "failed"
        report.longrepr = f"skipped where every test must run (TAPOLUX_NO_SKIP=1): " \
                          f"{report.longrepr}"
