# tavlo-scpid's HTTP side with plain clients: refusals of writes, /api/board against its schema, the viewer
# limit, a viewer that never reads, and /metrics checked by promtool and scraped by a real Prometheus.
import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree

import jsonschema
import pytest

from conftest import SERVER, EventStream, metric, wait_for

SCHEMAS = pathlib.Path(os.environ.get("TAVLO_SCHEMA_DIR", pathlib.Path(__file__).parents[3] / "schema"))
SET_2V = {"kind": "analog", "channel": 2, "name": "volt", "value": 1.5}


def analog_volt(server, channel):
    return server.get_json("/api/board")["analog"][channel - 1]["volt"]


# ---- Options --------------------------------------------------------------------------------------------------

def test_bad_http_options():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        for args, status, text in [
            (["--http", "nowhere"], 2, "--http nowhere: expected ADDR:PORT such as 127.0.0.1:8080, or a port for 127.0.0.1"),
            (["--http-write"], 2, "--http-write needs --http ADDR:PORT"),
            (["--http", f"127.0.0.1:{port}"], 1, f"cannot serve the web page on 127.0.0.1:{port}: Address already in use"),
        ]:
            r = subprocess.run([SERVER, "--listen", "127.0.0.1:0", *args], capture_output=True, text=True,
                               env={**os.environ, "KORVAN_PORT": "sim"}, timeout=10)
            assert (r.returncode, text in r.stderr) == (status, True), (args, r.stderr)


def test_a_port_alone_is_loopback(start_server):
    s = start_server("--http", "0")  # the fixture finds the page on 127.0.0.1 only
    assert s.request("GET", "/")[0] == 200


# ---- Writes ---------------------------------------------------------------------------------------------------

REFUSALS = [
    # (server options, token: "right"/"wrong"/None, origin, extra headers, message)
    ((), "right", "own", {}, "changes from the web are off: tavlo-scpid runs without --http-write"),
    (("--http-write",), None, "own", {}, "refused: no X-Tavlo-Token header"),
    (("--http-write",), "wrong", "own", {}, "refused: wrong X-Tavlo-Token (reload the page)"),
    (("--http-write",), "right", "http://evil.example", {},
     "refused: the request comes from another site (Origin http://evil.example)"),
    (("--http-write",), "right", "null", {}, "refused: the request comes from another site (Origin null)"),
    (("--http-write",), "right", None, {"Host": "rebound.example"}, 
     "refused: the Host header names neither an address of this server nor a name given with --http-host"),
    (("--http-write", "--read-only"), "right", "own", {}, "tavlo-scpid runs with --read-only"),
]


@pytest.mark.parametrize("args,token,origin,extra,message", REFUSALS)
def test_write_refused_and_board_unchanged(start_server, args, token, origin, extra, message):
    s = start_server(*args)
    sent = {"right": s.token() or "0" * 32, "wrong": "0123456789abcdef0123456789abcdef", None: None}[token]
    status, body = s.post_set(SET_2V, token=sent, origin=origin, extra=extra)
    assert (status, body) == (403, {"error": {"message": message}})
    assert analog_volt(s, 2) == 0.0
    assert s.scpi("ANAL:VOLT? (@2)")[0] == "0.00"


def test_read_only_page_holds_no_token(start_server):
    s = start_server()
    assert s.token() == ""


WRITES = [
    # (request, status, reply)
    (SET_2V, 200, {"slot": 5, "analog": [{"channel": 2, "volt": 1.5, "min": -10.0, "max": 10.0, "on": False}]}),
    ({"kind": "digital", "channel": 3, "name": "on", "value": True}, 200,
     {"slot": 5, "digital": [{"channel": 3, "on": True}]}),
    ({"kind": "power", "channel": 1, "name": "curr", "value": "250mA"}, 200,
     {"slot": 5, "power": [{"channel": 1, "volt": 0.0, "curr": 0.25, "min": 0.0, "max": 30.0, "currmax": 3.0,
                            "on": False}]}),
    ({"kind": "analog", "channel": 2, "name": "volt", "value": 11}, 422,
     {"error": {"message": "analog channel 2: volt=11.00 V is outside the board's limits -10.00..10.00 V"}}),
    ({"kind": "analog", "channel": 9, "name": "volt", "value": 1}, 422,
     {"error": {"message": "no analog channel 9: the board has analog channels 1..8"}}),
    ({"kind": "analog", "channel": 0, "name": "volt", "value": 1}, 400,
     {"error": {"message": "\"channel\" must be a channel number from 1"}}),
    ({"kind": "laser", "channel": 1, "name": "volt", "value": 1}, 400,
     {"error": {"message": "unknown kind \"laser\" (analog, power, digital)"}}),
    ({"kind": "analog", "channel": 1, "name": "curr", "value": 1}, 400,
     {"error": {"message": "unknown name \"curr\" for analog outputs (volt, min, max, on)"}}),
    ({"kind": "analog", "channel": 1, "name": "on", "value": 2}, 400,
     {"error": {"message": "\"value\" of \"on\" must be true, false, 1, 0, \"on\" or \"off\""}}),
    ({"kind": "analog", "channel": 1, "name": "volt"}, 400, {"error": {"message": "\"value\" is missing"}}),
]


@pytest.mark.parametrize("request_,status,reply", WRITES)
def test_write_with_token(start_server, request_, status, reply):
    s = start_server("--http-write")
    assert s.post_set(request_, token=s.token()) == (status, reply)
    if status != 200:
        assert s.get_json("/api/board")["analog"][1]["volt"] == 0.0  # nothing was sent


def test_write_needs_json_body(start_server):
    s = start_server("--http-write")
    status, _, body = s.request("POST", "/api/set", "kind=analog", {
        "Content-Type": "application/x-www-form-urlencoded", "X-Tavlo-Token": s.token()})
    assert (status, json.loads(body)) == (415, {"error": {
        "message": "the body must be JSON (Content-Type: application/json)"}})


# ---- /api/board -----------------------------------------------------------------------------------------------

def board_validator():
    store = {}
    for path in SCHEMAS.glob("tavlo-*.schema.json"):
        doc = json.loads(path.read_text())
        store[doc["$id"]] = doc
    schema = json.loads((SCHEMAS / "tavlo-scpid-board.schema.json").read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    resolver = jsonschema.RefResolver.from_schema(schema, store=store)
    return jsonschema.Draft202012Validator(schema, resolver=resolver)


@pytest.mark.parametrize("korvan_port", ["sim:slot=5", "sim:slot=9,analog=2,power=1,digital=3,na=temp,na=5v"])
def test_api_board_matches_schema_and_board(start_server, korvan_port):
    s = start_server(korvan_port=korvan_port)
    s.scpi("ANAL:VOLT -2.5,(@1)", "ROUT:CLOS (@2)")
    board = s.get_json("/api/board")
    board_validator().validate(board)
    assert board["analog"][0] == {"channel": 1, "volt": -2.5, "min": -10.0, "max": 10.0, "on": False}
    assert board["digital"][1] == {"channel": 2, "on": True}
    caps = board["capabilities"]
    assert [len(board[k]) for k in ("analog", "power", "digital")] == [
        caps["analog"]["count"], caps["power"]["count"], caps["digital"]["count"]]
    if "na=temp" in korvan_port:
        assert board["housekeeping"] == {"supply_5v": None, "supply_3v": 3.301, "temperature_c": None}
        assert board["slot"] == 9
    else:
        assert board["housekeeping"] == {"supply_5v": 5.012, "supply_3v": 3.301, "temperature_c": 25.0}


@pytest.mark.parametrize("drift", [0, 5000, -5000])
def test_the_drift_with_its_uncertainty(start_server, drift):
    s = start_server(korvan_port=f"sim:slot=5,drift={drift}")
    viewer = EventStream(s)
    first = viewer.wait_for(lambda n, d: n == "sample" and d["drift_uncertainty_ppm"] is not None, timeout=4)
    if drift == 0:
        # Over the first seconds the counter's 1/1024 s step outweighs any clock: no figure, only the uncertainty.
        assert first["drift_ppm"] is None and first["drift_uncertainty_ppm"] > 100, first
    # A clock 5000 ppm off is clear within seconds, within its uncertainty.
    settled = viewer.wait_for(lambda n, d: n == "sample" and d["drift_ppm"] is not None, timeout=6)
    if drift == 0:
        assert settled is None, settled
    else:
        # Settled: known to a tenth of itself.
        assert abs(settled["drift_ppm"] - drift) <= settled["drift_uncertainty_ppm"] <= abs(settled["drift_ppm"]) / 10
        assert settled["drift_uncertainty_ppm"] > 20, settled
    viewer.close()
    board = s.get_json("/api/board")
    board_validator().validate(board)
    assert (board["drift_ppm"] is None) == (drift == 0)
    assert 0 < board["drift_uncertainty_ppm"] <= first["drift_uncertainty_ppm"]


def test_schema_refuses_a_wrong_document():
    bad = {"slot": 5, "analog": [], "power": [], "digital": [], "identity": {}, "capabilities": {},
           "housekeeping": {}, "uptime_s": -1}
    assert list(board_validator().iter_errors(bad))


def test_api_board_when_the_board_fails(start_server):
    s = start_server(korvan_port="sim:slot=5,fail=cmd:0x30")
    status, _, body = s.request("GET", "/api/board")
    assert status == 502
    error = json.loads(body)["error"]
    assert error["status"] == 3 and error["function"].startswith("TAVLO_")
    assert metric(s.metrics(), "tavlo_board_up") == 0


ROUTES = [
    ("GET", "/nowhere", 404), ("DELETE", "/api/board", 405), ("GET", "/api/set", 405),
    ("HEAD", "/", 200), ("GET", "/app.js", 200), ("GET", "/uPlot.iife.min.js", 200),
    ("GET", "/sequence.js", 200), ("POST", "/api/sequence", 405), ("PUT", "/api/sequence/abort", 405),
]


@pytest.mark.parametrize("method,path,status", ROUTES)
def test_routes(start_server, method, path, status):
    s = start_server()
    assert s.request(method, path)[0] == status


def test_lxi_identification(start_server):
    s = start_server(korvan_port="sim:slot=5,id=Board%20%3CA%3E%20%26%20B,fwver=0x0207")
    status, headers, body = s.request("GET", "/lxi/identification")
    assert (status, headers["content-type"]) == (200, "text/xml; charset=utf-8")
    ns = {"lxi": "http://www.lxistandard.org/InstrumentIdentification/1.0"}
    root = xml.etree.ElementTree.fromstring(body)
    assert root.tag == "{%s}LXIDevice" % ns["lxi"]
    text = {e: root.findtext(f"lxi:{e}", namespaces=ns) for e in
            ("Manufacturer", "Model", "SerialNumber", "FirmwareRevision", "ManufacturerDescription", "HomepageURL")}
    assert text == {"Manufacturer": "TAVLO", "Model": "4711001", "SerialNumber": "0", "FirmwareRevision": "2.07",
                    "ManufacturerDescription": "Board <A> & B", "HomepageURL": f"http://127.0.0.1:{s.http_port}/"}
    assert root.findtext("lxi:Interface/lxi:InstrumentAddressString", namespaces=ns) == \
        f"TCPIP::127.0.0.1::{s.scpi_port}::SOCKET"
    assert s.scpi("*IDN?")[0] == "TAVLO,4711001,0,2.07"


MALFORMED = [
    (b"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"),
    (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + b"a" * 9000 + b"\r\n\r\n", "HTTP/1.1 400 Bad Request"),
    (b"POST /api/set HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n" + b"x" * 5000,
     "HTTP/1.1 413 Payload Too Large"),
]


def test_malformed_requests_get_an_answer_and_a_close(start_server):
    s = start_server()
    for request, status_line in MALFORMED:
        with socket.create_connection(("127.0.0.1", s.http_port), timeout=5) as sock:
            sock.sendall(request)
            reply = b""
            while chunk := sock.recv(65536):
                reply += chunk
            assert reply.decode().split("\r\n")[0] == status_line, request[:40]
    assert s.request("GET", "/api/board")[0] == 200


# ---- Viewers --------------------------------------------------------------------------------------------------

def test_first_events_then_a_change_from_scpi(start_server):
    s = start_server()
    viewer = EventStream(s)
    assert viewer.status == 200
    assert "Content-Type: text/event-stream; charset=utf-8" in viewer.head
    assert viewer.wait_for(lambda n, d: n == "board" and d["analog"][3]["volt"] == 0.0)
    assert viewer.wait_for(lambda n, d: n == "history")
    s.scpi("ANAL:VOLT 4.25,(@4)")
    assert viewer.wait_for(lambda n, d: n == "board" and d["analog"][3]["volt"] == 4.25, timeout=2)
    assert viewer.wait_for(lambda n, d: n == "sample" and d["temperature_c"] == 25.0, timeout=3)
    viewer.close()


def test_events_when_the_board_goes_and_comes_back(start_server):
    # The card leaves after 400 exchanges and is back, restarted, after 20 more.
    s = start_server(korvan_port="sim:slot=5,pull=400:20")
    viewer = EventStream(s)
    failure = viewer.wait_for(lambda n, d: n == "board-error", timeout=10)
    assert failure and failure["error"]["status"] == 3, viewer.events[-3:]
    names = lambda: [n for n, _ in viewer.events if n != "sample"]
    assert wait_for(lambda: names()[names().index("board-error"):][-1:] == ["board"], timeout=10), names()
    assert metric(s.metrics(), "tavlo_board_up") == 1
    viewer.close()


def test_too_many_viewers(start_server):
    s = start_server("--max-per-address", "64")  # every viewer comes from 127.0.0.1
    viewers = [EventStream(s) for _ in range(32)]
    assert [v.status for v in viewers] == [200] * 32
    extra = EventStream(s)
    assert extra.status == 503
    assert extra.wait_for(lambda n, d: True, timeout=0.2) is None
    assert '{"error":{"message":"too many viewers: at most 32 at once"}}' in extra.head + extra.buffer.decode()
    text = s.metrics()
    assert (metric(text, "tavlo_http_viewers"), metric(text, "tavlo_http_viewers_refused_total")) == (32, 1)
    viewers.pop().close()
    assert wait_for(lambda: metric(s.metrics(), "tavlo_http_viewers") == 31)
    again = EventStream(s)
    assert again.status == 200
    for v in viewers + [again, extra]:
        v.close()


def test_viewer_that_never_reads_is_dropped_and_others_keep_up(start_server):
    s = start_server("--http-write")
    token = s.token()
    good = EventStream(s)
    stuck = EventStream(s, reading=False, receive_buffer=4096)
    assert wait_for(lambda: metric(s.metrics(), "tavlo_http_viewers") == 2)
    # Each change is a board event of about 1.5 kB to every viewer; 2000 of them are far more than the
    # stuck viewer's socket buffers and backlog hold.
    value = 0
    for i in range(2000):
        value = round(-9 + (i % 1800) * 0.01, 2)
        status, _ = s.post_set({"kind": "analog", "channel": 1, "name": "volt", "value": value}, token=token)
        assert status == 200
        if i % 50 == 0 and metric(s.metrics(), "tavlo_http_viewers_dropped_total") == 1:
            break
    assert metric(s.metrics(), "tavlo_http_viewers_dropped_total") == 1
    assert metric(s.metrics(), "tavlo_http_viewers") == 1
    assert wait_for(lambda: "dropped: it stopped reading" in s.stderr()), s.stderr()
    assert good.wait_for(lambda n, d: n == "board" and d["analog"][0]["volt"] == value, timeout=2)
    stuck.close()
    good.close()


# ---- /metrics -------------------------------------------------------------------------------------------------

@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool is not installed (Debian package prometheus)")
def test_metrics_pass_promtool_and_show_the_board(start_server):
    s = start_server(korvan_port="sim:slot=7,uptime=100")
    s.scpi("POW:VOLT 12.5,(@2)", "POW:STAT ON,(@2)")
    text = s.metrics()
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    for line in [
        "tavlo_board_up 1",
        "tavlo_board_slot 7",
        "tavlo_board_temperature_celsius 25",
        'tavlo_board_supply_volts{supply="5v"} 5.012',
        'tavlo_board_supply_volts{supply="3v"} 3.301',
        'tavlo_output_voltage_setpoint_volts{kind="power",channel="2"} 12.5',
        'tavlo_output_on{kind="power",channel="2"} 1',
        'tavlo_output_on{kind="digital",channel="8"} 0',
        'tavlo_output_current_max_amperes{kind="power",channel="4"} 3',
        "# TYPE tavlo_board_exchanges_total counter",
        "# TYPE tavlo_board_temperature_celsius gauge",
    ]:
        assert line in text.splitlines(), line
    assert 100 <= metric(text, "tavlo_board_uptime_seconds") < 110


def test_metrics_read_the_board_at_most_once_a_second(start_server):
    s = start_server()
    reads = lambda text: metric(text, "tavlo_board_exchanges_total", '{function="read_capabilities"}')
    before = reads(s.metrics())
    time.sleep(1.1)
    start = time.monotonic()
    texts = [s.metrics() for _ in range(10)]
    if time.monotonic() - start < 0.9:  # ten scrapes within the second: one read for all of them
        assert reads(texts[-1]) - before == 1
    time.sleep(1.1)
    assert reads(s.metrics()) - reads(texts[-1]) == 1


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.skipif(shutil.which("prometheus") is None, reason="prometheus is not installed (Debian package prometheus)")
def test_prometheus_scrapes_the_board(start_server, tmp_path):
    s = start_server(korvan_port="sim:slot=5,drift=5000")
    port = free_port()
    (tmp_path / "prometheus.yml").write_text(f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tavlo
    static_configs:
      - targets: ['127.0.0.1:{s.http_port}']
""")
    prom = subprocess.Popen(["prometheus", f"--config.file={tmp_path / 'prometheus.yml'}",
                             f"--storage.tsdb.path={tmp_path / 'data'}", f"--web.listen-address=127.0.0.1:{port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def query(expr):
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        try:
            with urllib.request.urlopen(url, timeout=2) as reply:
                result = json.load(reply)["data"]["result"]
        except OSError:
            return None
        return float(result[0]["value"][1]) if result else None

    try:
        assert wait_for(lambda: query("tavlo_board_temperature_celsius") == 25.0, timeout=30)
        s.scpi("ANAL:VOLT 3.75,(@6)")
        assert wait_for(lambda: query('tavlo_output_voltage_setpoint_volts{kind="analog",channel="6"}') == 3.75,
                        timeout=10)
        assert query('up{job="tavlo"}') == 1.0
        assert query("tavlo_board_up") == 1.0
    finally:
        prom.terminate()
        try:
            prom.wait(timeout=10)
        except subprocess.TimeoutExpired:
            prom.kill()
            prom.wait()


# ---- Protection: the /api/board object, /metrics, the clear endpoint --------------------------------------------

def test_protection_in_api_board_metrics_and_the_clear_endpoint(start_server):
    s = start_server("--http-write", "--watchdog", "1")
    board = s.get_json("/api/board")
    board_validator().validate(board)
    p = board["protection"]
    assert p["watchdog"]["on"] is True and p["watchdog"]["delay_s"] == 1
    assert 0 < p["watchdog"]["seconds_left"] <= 1
    assert (p["temperature_limit_c"], p["tripped"], p["cause"], p["message"]) == (None, False, "NONE", None)
    text = s.metrics()
    assert metric(text, "tavlo_protection_tripped", '{cause="NONE"}') == 0
    assert 0 < metric(text, "tavlo_watchdog_seconds_left") <= 1
    # Silence trips it (the page's reads are no commands).
    assert wait_for(lambda: s.get_json("/api/board")["protection"]["tripped"], 5)
    board = s.get_json("/api/board")
    board_validator().validate(board)
    p = board["protection"]
    assert (p["cause"], p["watchdog"]["seconds_left"]) == ("WDOG", 0)
    assert p["message"].startswith("protection tripped, WDOG: no command from any client for 1 s; safe state: ")
    assert metric(s.metrics(), "tavlo_protection_tripped", '{cause="WDOG"}') == 1
    # Switching on from the page is refused while tripped; a setpoint is not.
    token = s.token()
    assert s.post_set({"kind": "power", "channel": 1, "name": "on", "value": True}, token=token) == (409, {
        "error": {"message": "output protection tripped (WDOG): nothing is switched on until "
                             "OUTPut:PROTection:CLEar"}})
    assert s.post_set({"kind": "power", "channel": 1, "name": "volt", "value": 2}, token=token)[0] == 200
    # The clear endpoint has the writes' refusals, then clears.
    headers = {"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{s.http_port}"}
    status, _, body = s.request("POST", "/api/protection/clear", "{}", headers)
    assert (status, json.loads(body)) == (403, {"error": {"message": "refused: no X-Tavlo-Token header"}})
    assert s.get_json("/api/board")["protection"]["tripped"] is True
    status, _, body = s.request("POST", "/api/protection/clear", "{}", {**headers, "X-Tavlo-Token": token})
    assert status == 200, body
    p = json.loads(body)["protection"]
    assert (p["tripped"], p["cause"]) == (False, "NONE")
    assert s.post_set({"kind": "power", "channel": 1, "name": "on", "value": True}, token=token)[0] == 200
    assert s.request("GET", "/api/protection/clear")[0] == 405


def test_clear_is_refused_on_a_read_only_page(start_server):
    s = start_server()
    status, _, body = s.request("POST", "/api/protection/clear", "{}", {"Content-Type": "application/json"})
    assert (status, json.loads(body)) == (403, {"error": {
        "message": "changes from the web are off: tavlo-scpid runs without --http-write"}})
    assert metric(s.metrics(), "tavlo_watchdog_seconds_left") is None  # off: no sample


# A board's identity with control characters and bytes that are not UTF-8: the scrape and the identification
# document stay valid for their clients (promtool, an XML parser), the bytes shown as text.
HOSTILE_ID = "id=Evil%1B[2J%07%FF%0A%22quoted%22%5C,date=2026%1B[31m"


@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool is not installed (Debian package prometheus)")
def test_a_hostile_identity_in_metrics(start_server):
    s = start_server(korvan_port="sim:slot=5," + HOSTILE_ID)
    text = s.metrics()
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    assert 'product_id="Evil\\\\x1B[2J\\\\x07\\\\xFF\\\\x0A\\"quoted\\"\\\\"' in text


def test_a_hostile_identity_in_the_lxi_identification(start_server):
    s = start_server(korvan_port="sim:slot=5," + HOSTILE_ID)
    status, _, body = s.request("GET", "/lxi/identification")
    assert status == 200
    raw = body if isinstance(body, bytes) else body.encode()
    check = subprocess.run(["xmllint", "--noout", "-"], input=raw, capture_output=True)
    assert check.returncode == 0, check.stderr
    ns = {"lxi": "http://www.lxistandard.org/InstrumentIdentification/1.0"}
    root = xml.etree.ElementTree.fromstring(body)
    assert root.findtext("lxi:ManufacturerDescription", namespaces=ns) == 'Evil\\x1B[2J\\x07\\xFF\\x0A"quoted"\\'
