# The one table of board cases (tests/cases/board.json) through the web page's /api/set and /api/board, on the
# simulated bus and the fake i2c-dev kernel, without --slot: the values read back, or the refusal with nothing
# written.
import pytest

from boardcases import cases_for, writes
from fakekernel import FakeKernel

PARAMS, IDS = cases_for("web")


@pytest.mark.parametrize("case,bus", PARAMS, ids=IDS)
def test_case(case, bus, start_server, tmp_path):
    trace = tmp_path / "trace"
    env = {"KORVAN_TRACE": str(trace)}
    if bus == "sim":
        korvan_port, slot = "sim:slot=5", 5
    else:
        kernel = FakeKernel(tmp_path)
        env.update(kernel.env())
        korvan_port, slot = env.pop("KORVAN_PORT"), kernel.slot
    s = start_server("--http-write", korvan_port=korvan_port, env=env)
    token = s.token()
    kind, channel = case["kind"], case["channel"]

    def change(values):
        reply = None
        for name, value in values.items():
            reply = s.post_set({"kind": kind, "channel": channel, "name": name, "value": value}, token=token)
        return reply

    if "before" in case:
        assert change(case["before"])[0] == 200
    written = writes(trace)
    if "set" in case:
        status, body = change(case["set"])
        if "refused" in case:
            refused = case["refused"]["web"]
            assert (status, body) == (refused["status"], {"error": {"message": refused["message"]}})
            assert writes(trace) == written
            return
        assert (status, body) == (200, {"slot": slot, kind: [{"channel": channel, **case["reads"]}]})
        assert writes(trace) != written  # the trace does show writes
    board = s.get_json("/api/board")
    assert board["slot"] == slot
    assert board[kind][channel - 1] == {"channel": channel, **case["reads"]}
