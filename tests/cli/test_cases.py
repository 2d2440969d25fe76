# The one table of board cases (tests/cases/board.json) through tavlo, on the simulated bus, the fake i2c-dev
# kernel, and through the owner of each (tavlo-scpid owns the bus; tavlo goes through its local socket), without a
# slot: the values read back, or the refusal with nothing written.
import contextlib

import pytest

from boardcases import BUSES, cases_for, writes
from conftest import on_shared_bus, run, validate
from fakekernel import FakeKernel
from owner import OWNER_BUSES, owned_bus

PARAMS, IDS = cases_for("tavlo", BUSES + OWNER_BUSES)


def value_text(value):
    return ("1" if value else "0") if isinstance(value, bool) else repr(value)


def settings(values):
    return [f"{name}={value_text(value)}" for name, value in values.items()]


@contextlib.contextmanager
def bus_of(bus, tmp_path, trace):
    """(port, environment of tavlo, the owner or None) for the bus mode; the bus trace goes to trace."""
    if bus == "sim":
        yield "sim:slot=5", {"KORVAN_TRACE": str(trace)}, None
    elif bus == "fake":
        yield None, {**FakeKernel(tmp_path).env(), "KORVAN_TRACE": str(trace)}, None
    else:
        with owned_bus(bus, tmp_path, trace, on_shared_bus("sim:slot=5")) as owned:
            yield owned.port, owned.env, owned


@pytest.mark.parametrize("case,bus", PARAMS, ids=IDS)
def test_case(case, bus, tmp_path):
    trace = tmp_path / "trace"
    with bus_of(bus, tmp_path, trace) as (port, env, owner):
        check_case(case, trace, lambda *args: run(*args, port=port, env=env))
        if owner and "set" in case and "refused" not in case:
            # The write went through the owner, which names the program in its log.
            assert owner.writes_logged(), owner.server.stderr()


def check_case(case, trace, tavlo):
    kind, channel = case["kind"], str(case["channel"])
    if "before" in case:
        r = tavlo("set", kind, channel, *settings(case["before"]))
        assert r.rc == 0, r
    written = writes(trace)
    command = ["set", kind, channel, *settings(case["set"])] if "set" in case else ["get", kind, channel]
    if "refused" in case:
        message = case["refused"]["tavlo"]
        r = tavlo(*command)
        assert (r.rc, r.out, r.err) == (2, "", f"tavlo: {message}\n")
        r = tavlo("--json", *command)
        assert (r.rc, r.err) == (2, f"tavlo: {message}\n")
        assert r.json() == {"error": {"message": message}}
        validate(r.json(), "error")
        assert writes(trace) == written
        return
    if "set" in case:
        r = tavlo(*command)
        assert (r.rc, r.err) == (0, ""), r
        assert writes(trace) != written  # the trace does show writes
    r = tavlo("--json", "get", kind, channel)
    assert r.rc == 0, r
    assert r.json()[kind] == [{"channel": case["channel"], **case["reads"]}]
