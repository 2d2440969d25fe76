# The one table of board cases (tests/cases/board.json) through tavlo, on the simulated bus and the fake i2c-dev
# kernel, without a slot: the values read back, or the refusal with nothing written.
import pytest

from boardcases import cases_for, writes
from conftest import run, validate
from fakekernel import FakeKernel

PARAMS, IDS = cases_for("tavlo")


def value_text(value):
    return ("1" if value else "0") if isinstance(value, bool) else repr(value)


def settings(values):
    return [f"{name}={value_text(value)}" for name, value in values.items()]


@pytest.mark.parametrize("case,bus", PARAMS, ids=IDS)
def test_case(case, bus, tmp_path):
    trace = tmp_path / "trace"
    if bus == "sim":
        port, env = "sim:slot=5", {}
    else:
        port, env = None, FakeKernel(tmp_path).env()
    env["KORVAN_TRACE"] = str(trace)

    def tavlo(*args):
        return run(*args, port=port, env=env)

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
