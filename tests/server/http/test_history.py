# The page's history: /api/history as JSON for the plots and CSV for a download (the columns of `tavlo log`), and
# the "All outputs off" button's POST /api/off.
import csv
import datetime
import io
import json
import time

import pytest

from scpid import wait_for

FIRST_COLUMNS = ["time_utc", "t_s", "analog1.volt", "analog1.min", "analog1.max", "analog1.on"]
BOARD_COLUMNS = ["board.5v", "board.3v", "board.temp", "board.uptime"]


def read_csv(text):
    """The rows as dicts, the way the documented file reads back: the # lines skipped."""
    return list(csv.DictReader(line for line in io.StringIO(text) if not line.startswith("#")))


def test_history_csv_shows_a_change_at_its_time(start_server):
    s = start_server()
    assert wait_for(lambda: len(s.get_json("/api/history")["rows"]) >= 3, 6)
    s.scpi("ANAL:VOLT 2.5,(@1);STAT ON,(@1)")
    changed = time.time()
    assert wait_for(lambda: s.get_json("/api/history")["rows"][-1][0] > changed + 1.1, 5)
    status, headers, body = s.request("GET", "/api/history?format=csv")
    assert status == 200, body
    assert headers["content-type"] == "text/csv; charset=utf-8"
    assert headers["content-disposition"] == 'attachment; filename="tavlo-history.csv"'
    lines = body.splitlines()
    assert lines[0].startswith("# tavlo-scpid history: every sample for the last 10 min, a point per 10 s to 2 h")
    assert "# slot: 5" in lines
    units = next(line for line in lines if line.startswith("# units: "))
    rows = read_csv(body)
    columns = list(rows[0].keys())
    assert columns[:6] == FIRST_COLUMNS and columns[-4:] == BOARD_COLUMNS
    assert units.split(": ")[1].split(",")[:6] == ["UTC", "s", "V", "V", "V", "0/1"]
    assert len(columns) == len(units.split(": ")[1].split(","))
    assert rows[0]["t_s"] == "0.000" and rows[0]["time_utc"].endswith("Z")
    # Each row holds the outputs as read just after its time: before the change 0 V and off, after it 2.5 V and on.
    def at(row):
        return datetime.datetime.strptime(row["time_utc"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
            tzinfo=datetime.timezone.utc).timestamp()
    before = [r for r in rows if at(r) < changed - 0.2]
    after = [r for r in rows if at(r) > changed]
    assert before and after, rows
    assert {(r["analog1.volt"], r["analog1.on"]) for r in before} == {("0.00", "0")}
    assert {(r["analog1.volt"], r["analog1.on"]) for r in after} == {("2.50", "1")}
    assert all(float(r["board.5v"]) > 4 and float(r["board.uptime"]) > 0 for r in rows)


def test_history_json_over_a_range(start_server):
    s = start_server()
    assert wait_for(lambda: len(s.get_json("/api/history")["rows"]) >= 3, 6)
    doc = s.get_json("/api/history")
    assert doc["policy"] == "every sample for the last 10 min, a point per 10 s to 2 h, a point per 1 min to 24 h"
    assert doc["columns"][:3] == ["t", "analog1.volt", "analog1.min"] and doc["columns"][-1] == "board.uptime"
    assert len(doc["units"]) == len(doc["columns"]) and all(len(r) == len(doc["columns"]) for r in doc["rows"])
    times = [r[0] for r in doc["rows"]]
    assert times == sorted(times)
    # Only the points within from..to.
    part = s.get_json(f"/api/history?from={times[1]}&to={times[-1]}")
    assert [r[0] for r in part["rows"]] == [t for t in times[1:] if t <= times[-1]]
    assert s.get_json("/api/history?from=1&to=2")["rows"] == []


@pytest.mark.parametrize("query,message", [
    ("from=yesterday", 'bad from "yesterday": expected Unix seconds, such as 1765616523.5'),
    ("to=-5", 'bad to "-5": expected Unix seconds, such as 1765616523.5'),
    ("from=20&to=10", "from is after to"),
    ("format=xml", 'bad format "xml": expected csv or json'),
    ("since=10", 'unknown parameter "since": expected from, to, format'),
])
def test_history_bad_query(start_server, query, message):
    s = start_server()
    status, headers, body = s.request("GET", "/api/history?" + query)
    assert (status, json.loads(body)) == (400, {"error": {"message": message}})


def test_all_outputs_off(start_server):
    s = start_server("--http-write")
    s.scpi("POW:VOLT 5,(@1);STAT ON,(@1:2)", "ANAL:STAT ON,(@1,3)", "ROUT:CLOS (@2)")
    token = s.token()
    assert s.post("/api/off", {}, token=None) == (403, {"error": {"message": "refused: no X-Tavlo-Token header"}})
    assert s.scpi("POW:STAT? (@1:2)")[0] == "1,1"
    status, reply = s.post("/api/off", {}, token=token)
    assert status == 200, reply
    assert [c["on"] for k in ("analog", "power", "digital") for c in reply[k]] == [False] * sum(
        len(reply[k]) for k in ("analog", "power", "digital"))
    assert reply["power"][0]["volt"] == 5.0  # the setpoints stay
    assert s.scpi("POW:STAT? (@1:2)", "ANAL:STAT? (@1,3)", "ROUT:CLOS? (@2)")[:3] == ["0,0", "0,0", "0"]
    assert wait_for(lambda: "http: every output off, asked by 127.0.0.1" in s.stderr())
    assert s.request("GET", "/api/off")[0] == 405


def test_all_outputs_off_needs_http_write(start_server):
    s = start_server()
    s.scpi("POW:STAT ON,(@1)")
    status, reply = s.post("/api/off", {}, token="0" * 32)
    assert (status, reply) == (403, {"error": {
        "message": "changes from the web are off: tavlo-scpid runs without --http-write"}})
    assert s.scpi("POW:STAT? (@1)")[0] == "1"


def test_the_page_has_the_history_and_the_button(start_server):
    page = start_server("--http-write").request("GET", "/")[2]
    assert '<script src="/history.js" defer></script>' in page
    assert '<button type="button" id="all-off" hidden>All outputs off</button>' in page
    s = start_server()
    status, headers, js = s.request("GET", "/history.js")
    assert status == 200 and headers["content-type"] == "text/javascript; charset=utf-8"
    assert "/api/off" in js and "/api/history" in js
