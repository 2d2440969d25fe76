"""The one table of board cases (tests/cases/board.json) through the package, on the simulated bus and the fake
i2c-dev kernel (preloaded into this process), without a slot: the values read back, or the refusal with nothing
written."""
from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

import tavlo
from boardcases import PYTHON_NAMES, cases_for, writes
from fakekernel import FakeKernel, loaded_here

PARAMS, IDS = cases_for("python")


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


@pytest.mark.parametrize("case,bus", PARAMS, ids=IDS)
def test_case(case: dict, bus: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    trace = tmp_path / "trace"
    monkeypatch.setenv("KORVAN_TRACE", str(trace))
    if bus == "sim":
        port = "sim"  # a private bus: a fresh board in slot 5
    else:
        assert loaded_here(), "the fake kernel is not preloaded (LD_PRELOAD=$TAVLO_FAKE_PRELOAD)"
        kernel = FakeKernel(tmp_path)
        for name, value in kernel.env().items():
            if name != "LD_PRELOAD":  # in place already, or the fake kernel would not be under this process
                monkeypatch.setenv(name, value)
        port = kernel.port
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
