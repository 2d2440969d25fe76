# The running sequence on the web side: GET /api/sequence as a list runs (step n of m, pass, time left, waiting
# for a trigger) and POST /api/sequence/abort, which ends it as SCPI ABORt does (putting the settings back) and is
# refused like every page write.
import pytest

from scpid import wait_for

ABORT = "/api/sequence/abort"
IDLE = {"running": False, "waiting_trigger": False, "step": 0, "points": 0, "pass": 0, "count": None,
        "steps_run": 0, "total_steps": None, "time_left_s": None,
        "last": {"steps_run": 0, "aborted": False, "restored": False}}


def start_bus_list(s):
    """Analog 2 at 1 V, then a 3-step list run twice, one step per bus trigger: after one *TRG it waits."""
    assert s.scpi("ANAL:VOLT 1,(@2)", "ANAL:LIST:VOLT 2,3,4,(@2)", "LIST:DWEL 0.02;COUN 2;STEP ONCE",
                  "TRIG:SOUR BUS", "INIT", "*TRG") == ['0,"No error"']
    assert wait_for(lambda: s.get_json("/api/sequence")["step"] == 1
                    and s.get_json("/api/sequence")["waiting_trigger"]), s.get_json("/api/sequence")


def test_a_waiting_list_shown_then_aborted_with_its_settings_put_back(start_server):
    s = start_server("--http-write")
    assert s.get_json("/api/sequence") == IDLE
    assert s.post(ABORT, {}, token=s.token()) == (200, {"aborted": False, "sequence": IDLE})
    start_bus_list(s)
    assert s.get_json("/api/sequence") == {
        "running": True, "waiting_trigger": True, "step": 1, "points": 3, "pass": 1, "count": 2, "steps_run": 1,
        "total_steps": 6, "time_left_s": None, "last": None}
    assert s.scpi("ANAL:VOLT? (@2)") == ["2.00", '0,"No error"']
    # Two more triggers: the last step of the first pass.
    assert s.scpi("*TRG") == ['0,"No error"']
    assert wait_for(lambda: s.get_json("/api/sequence")["steps_run"] == 2 and
                    s.get_json("/api/sequence")["waiting_trigger"])
    assert s.scpi("*TRG") == ['0,"No error"']
    assert wait_for(lambda: s.get_json("/api/sequence")["steps_run"] == 3)
    doc = s.get_json("/api/sequence")
    assert (doc["step"], doc["pass"]) == (3, 1)
    assert s.scpi("*TRG") == ['0,"No error"']
    assert wait_for(lambda: s.get_json("/api/sequence")["steps_run"] == 4)
    doc = s.get_json("/api/sequence")
    assert (doc["step"], doc["pass"]) == (1, 2)

    status, reply = s.post(ABORT, {}, token=s.token())
    assert (status, reply["aborted"]) == (200, True), reply
    assert reply["sequence"]["running"] is False
    assert reply["sequence"]["last"] == {"steps_run": 4, "aborted": True, "restored": True}
    # Put back as ABORt puts back: the voltage from before the list, nothing running.
    assert s.scpi("ANAL:VOLT? (@2)", "STAT:OPER:COND?") == ["1.00", "0", '0,"No error"']


@pytest.mark.parametrize("args,token,message", [
    ((), "right", "changes from the web are off: tavlo-scpid runs without --http-write"),
    (("--http-write",), None, "refused: no X-Tavlo-Token header"),
    (("--http-write",), "wrong", "refused: wrong X-Tavlo-Token (reload the page)"),
])
def test_abort_refused_like_every_page_write_and_the_list_runs_on(start_server, args, token, message):
    s = start_server(*args)
    start_bus_list(s)
    sent = {"right": s.token() or "0" * 32, "wrong": "0123456789abcdef0123456789abcdef", None: None}[token]
    assert s.post(ABORT, {}, token=sent) == (403, {"error": {"message": message}})
    assert s.post(ABORT, {}, token=sent, origin="http://evil.example")[0] == 403
    assert s.request("GET", ABORT)[0] == 405
    assert s.get_json("/api/sequence")["running"] is True
    assert s.scpi("ANAL:VOLT? (@2)", "STAT:OPER:COND?") == ["2.00", "40", '0,"No error"']
    assert s.scpi("ABOR") == ['0,"No error"']


def test_abort_refused_read_only(start_server):
    s = start_server("--http-write", "--read-only")
    assert s.post(ABORT, {}, token=s.token()) == (403, {"error": {"message": "tavlo-scpid runs with --read-only"}})


@pytest.mark.parametrize("count,expect", [
    # Three passes of two 0.5 s steps: 3 s in all, counting down.
    ("3", {"count": 3, "total_steps": 6, "left": (1.0, 3.0)}),
    # Until aborted: no total, no time left.
    ("INF", {"count": None, "total_steps": None, "left": None}),
])
def test_timed_list_time_left(start_server, count, expect):
    s = start_server("--http-write")
    assert s.scpi("ANAL:LIST:VOLT 1,2,(@1)", f"LIST:DWEL 0.5;COUN {count}", "INIT") == ['0,"No error"']
    assert wait_for(lambda: s.get_json("/api/sequence")["steps_run"] >= 1)
    doc = s.get_json("/api/sequence")
    assert (doc["running"], doc["waiting_trigger"], doc["points"]) == (True, False, 2)
    assert (doc["count"], doc["total_steps"]) == (expect["count"], expect["total_steps"])
    if expect["left"] is None:
        assert doc["time_left_s"] is None
    else:
        low, high = expect["left"]
        assert low < doc["time_left_s"] < high, doc
    assert s.post(ABORT, {}, token=s.token())[0] == 200
    assert s.get_json("/api/sequence")["running"] is False
