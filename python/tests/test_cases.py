"""The one table of board cases (tests/cases/board.json) through the package, on the simulated bus, the fake
i2c-dev kernel (preloaded into this process), and through the owner of each (tavlo-scpid owns the bus; the package
goes through its local socket), without a slot: the values read back, or the refusal with nothing written."""
from __future__ import annotations

import contextlib
import os
import uuid
from pathlib import Path
from typing import Any, Iterator, Optional

import pytest

import tavlo
from boardcases import BUSES, PYTHON_NAMES, cases_for, writes
from fakekernel import FakeKernel, loaded_here
from owner import OWNER_BUSES, Owned, owned_bus

PARAMS, IDS = cases_for("python", BUSES + OWNER_BUSES)


def python_values(values: dict) -> dict:
    return {PYTHON_NAMES[name]: value for name, value in values.items()}


def change(channel: Any, values: dict) -> None:
    """One call: the property for a single setting, apply() for several."""
    values = python_values(values)
    if len(values) == 1:
        (name, value), = values.items()
        setattr(channel, name, value)
    else:
        channel.apply(**values)


@contextlib.contextmanager
def bus_of(bus: str, tmp_path: Path, trace: Path,
           monkeypatch: pytest.MonkeyPatch) -> Iterator[tuple[str, Optional[Owned]]]:
    """(port, the owner or None) for the bus mode, this process's environment set for it; the bus trace goes to
    trace."""
    if bus.startswith("owner-"):
        shared = f"py-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        try:
            with owned_bus(bus, tmp_path, trace, f"sim:shared={shared},slot=5") as owned:
                for name, value in owned.env.items():
                    if name != "LD_PRELOAD":
                        monkeypatch.setenv(name, value)
                yield owned.port, owned
        finally:
            Path(f"/dev/shm/korvan-sim-{os.getuid()}-{shared}").unlink(missing_ok=True)
        return
    monkeypatch.setenv("KORVAN_TRACE", str(trace))
    if bus == "sim":
        yield "sim", None  # a private bus: a fresh board in slot 5
        return
    assert loaded_here(), "the fake kernel is not preloaded (LD_PRELOAD=$TAVLO_FAKE_PRELOAD)"
    kernel = FakeKernel(tmp_path)
    for name, value in kernel.env().items():
        if name != "LD_PRELOAD":  # in place already, or the fake kernel would not be under this process
            monkeypatch.setenv(name, value)
    yield kernel.port, None


@pytest.mark.parametrize("case,bus", PARAMS, ids=IDS)
def test_case(case: dict, bus: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    trace = tmp_path / "trace"
    with bus_of(bus, tmp_path, trace, monkeypatch) as (port, owner):
        check_case(case, port, trace)
        if owner:
            with tavlo.open(port=port) as board:
                assert board.port.endswith(f" through tavlo-scpid (pid {owner.server.proc.pid})"), board.port
            if "set" in case and "refused" not in case:
                # The write went through the owner, which names the program in its log.
                assert owner.writes_logged(), owner.server.stderr()


def check_case(case: dict, port: str, trace: Path) -> None:
    with tavlo.open(port=port) as board:
        channels = getattr(board, case["kind"])
        if "before" in case:
            change(channels[case["channel"]], case["before"])
        written = writes(trace)
        channel = None
        try:
            channel = channels[case["channel"]]
            if "set" in case:
                change(channel, case["set"])
            read = {name: getattr(channel, PYTHON_NAMES[name]) for name in case.get("reads", {})}
        except (IndexError, TypeError, ValueError) as error:
            assert "refused" in case, error
            assert f"{type(error).__name__}: {error}" == case["refused"]["python"]
            assert writes(trace) == written
            if "set" in case and channel is not None and hasattr(channel, "apply"):
                # apply() with the same settings refuses them the same way.
                with pytest.raises(type(error)) as again:
                    channel.apply(**python_values(case["set"]))
                assert str(again.value) == str(error)
                assert writes(trace) == written
            return
        assert "refused" not in case, read
        if "set" in case:
            assert writes(trace) != written  # the trace does show writes
        assert read == case["reads"]
