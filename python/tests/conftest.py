"""Fixtures of the tavlo package's tests: boards on private and shared simulated buses."""
from __future__ import annotations

import os
import uuid
from typing import Any, Iterator

import pytest

import tavlo

_passed = 0


def pytest_runtest_logreport(report: pytest.TestReport) -> None:
    global _passed
    if report.when == "call" and report.passed:
        _passed += 1


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    # A run in which every test was skipped tested nothing: fail it.
    if exitstatus == 0 and _passed == 0:
        session.exitstatus = 1


def pytest_terminal_summary(terminalreporter: Any) -> None:
    if _passed == 0:
        terminalreporter.write_line("no test passed: the tavlo package was not tested", red=True)


@pytest.fixture(autouse=True)
def _clean_environment(monkeypatch: pytest.MonkeyPatch, tmp_path: Any) -> None:
    # Tests name their port and slot explicitly.
    monkeypatch.delenv("KORVAN_PORT", raising=False)
    monkeypatch.delenv("TAVLO_SLOT", raising=False)
    monkeypatch.delenv("KORVAN_TRACE", raising=False)
    # Channel names of this test alone, never the user's.
    monkeypatch.setenv("TAVLO_NAMES", str(tmp_path / "names"))


@pytest.fixture
def board() -> Iterator[tavlo.Board]:
    """A fresh board on a private simulated bus, slot 5."""
    with tavlo.open(port="sim", slot=5) as b:
        yield b


def shm_path(name: str) -> str:
    return f"/dev/shm/korvan-sim-{os.getuid()}-{name}"


@pytest.fixture
def shared_bus() -> Iterator[str]:
    """The name of a shared simulated bus of this test alone, removed at the end."""
    name = f"py-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    yield name
    try:
        os.unlink(shm_path(name))
    except FileNotFoundError:
        pass
