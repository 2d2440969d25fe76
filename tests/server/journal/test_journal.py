# The journal tavlo-scpid keeps in its --state-dir, read with `tavlo journal` and GET /api/journal: a change from
# each kind of client with who made it (tavlo, the Python package, pyvisa, the web page), a trip and its clear,
# what a SIGKILL leaves, and the refusals of bad filters and of a server that keeps no journal.
import csv
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import urllib.error

import pytest

from conftest import Server, ask

TAVLO = os.environ.get("TAVLO_CLI")
PYTHON_DIR = os.environ.get("TAVLO_PYTHON_DIR")
LIBRARY_DIR = os.environ.get("TAVLO_LIBRARY_DIR")
needs_cli = pytest.mark.skipif(not TAVLO, reason="TAVLO_CLI names no tavlo program")
_count = [0]


class JournalServer(Server):
    """The server with a state directory of the test's own and the web page (writes on) on a free port."""

    def __init__(self, state_dir, args=(), **kw):
        self.http_port = None
        super().__init__(("--state-dir", state_dir, "--http", "127.0.0.1:0", "--http-write", *args), **kw)

    def _read_start_line(self, line):
        super()._read_start_line(line)
        if m := re.search(r"web page on http://127\.0\.0\.1:(\d+)/", line):
            self.http_port = int(m.group(1))

    def _started(self):
        return super()._started() and self.http_port is not None

    def url(self, path):
        return f"http://127.0.0.1:{self.http_port}{path}"


@pytest.fixture
def bus():
    """A shared simulated bus of this test alone (KORVAN_PORT text), removed at the end."""
    _count[0] += 1
    name = f"t{os.getpid()}-journal-{_count[0]}"
    yield f"sim:shared={name},slot=5"
    try:
        os.unlink(f"/dev/shm/korvan-sim-{os.geteuid()}-{name}")
    except FileNotFoundError:
        pass


@pytest.fixture
def state_dir():
    d = tempfile.mkdtemp(prefix="tavlo-journal-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def journal_server(bus, state_dir):
    servers = []

    def start(*args):
        srv = JournalServer(state_dir, args, korvan_port=bus)
        servers.append(srv)
        return srv

    yield start
    for srv in servers:
        if srv.proc.poll() is None:
            srv.stop()


def client_env(port, srv=None):
    env = {k: v for k, v in os.environ.items() if k not in ("TAVLO_SLOT", "TAVLO_SOCKET_DIR")}
    env["KORVAN_PORT"] = port
    env.update(srv.client_env() if srv else {})
    return env


def run(cmd, port, srv=None):
    """(the process's pid, its CompletedProcess-like result)"""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=client_env(port, srv))
    out, err = p.communicate(timeout=30)
    return p.pid, subprocess.CompletedProcess(cmd, p.returncode, out, err)


def journal(port, *args, srv=None):
    _, r = run([TAVLO, "journal", *args], port, srv)
    return r


def entries(port, *args, srv=None):
    r = journal(port, "--json", *args, srv=srv)
    assert r.returncode == 0, r
    return json.loads(r.stdout)["entries"]


def changes(es, kind, channel, quantity):
    return [e for e in es if e["event"] == "change" and (e["kind"], e["channel"], e["quantity"]) == (kind, channel,
                                                                                                      quantity)]


def user_name():
    import pwd
    return pwd.getpwuid(os.geteuid()).pw_name


@needs_cli
def test_a_change_from_each_client_shows_with_who_made_it(journal_server, bus):
    srv = journal_server()
    me = user_name()

    # tavlo, through the owner's local socket.
    tavlo_pid, r = run([TAVLO, "set", "analog", "1", "volt=1.5"], bus, srv)
    assert r.returncode == 0, r

    # The Python package, through the same socket.
    # (Under the sanitizers the package's own suite runs Python, with the runtime preloaded as it needs.)
    python_ran = bool(PYTHON_DIR and LIBRARY_DIR and os.environ.get("TAVLO_SANITIZED") != "1")
    if python_ran:
        script = "import tavlo\nwith tavlo.open() as b:\n    b.analog[2].voltage = 2.5\n"
        env = dict(client_env(bus, srv), PYTHONPATH=PYTHON_DIR, TAVLO_LIBRARY_DIR=LIBRARY_DIR)
        p = subprocess.Popen(["/usr/bin/python3", "-c", script], env=env, stderr=subprocess.PIPE, text=True)
        assert p.wait(timeout=30) == 0, p.stderr.read()
        python_pid = p.pid

    # pyvisa over a raw SCPI socket.
    pyvisa = pytest.importorskip("pyvisa")
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(f"TCPIP::127.0.0.1::{srv.port}::SOCKET", read_termination="\n", write_termination="\n")
    inst.write("ANAL:VOLT 3.3,(@3)")
    assert inst.query("SYST:ERR?").startswith("0,")
    inst.close()

    # The web page's own request, with its token.
    page = urllib.request.urlopen(srv.url("/")).read().decode()
    token = re.search(r'<meta name="tavlo-token" content="([0-9a-f]*)">', page).group(1)
    body = json.dumps({"kind": "analog", "channel": 4, "name": "volt", "value": 4.25}).encode()
    req = urllib.request.Request(srv.url("/api/set"), data=body, method="POST", headers={
        "Content-Type": "application/json", "X-Tavlo-Token": token,
        "Origin": f"http://127.0.0.1:{srv.http_port}"})
    assert urllib.request.urlopen(req).status == 200

    es = entries(bus, srv=srv)
    assert es[0]["event"] == "start", es[0]
    one, = changes(es, "analog", 1, "volt")
    assert one["who"] == {"front_end": "local", "client": f"user {me} pid {tavlo_pid}", "link": None}
    assert (one["before"], one["after"], one["slot"]) == (0, 1.5, 5)
    if python_ran:
        two, = changes(es, "analog", 2, "volt")
        assert two["who"]["client"] == f"user {me} pid {python_pid}"
        assert (two["before"], two["after"]) == (0, 2.5)
    three, = changes(es, "analog", 3, "volt")
    assert (three["who"]["front_end"], three["after"]) == ("raw", 3.3)
    assert re.fullmatch(r"127\.0\.0\.1:\d+", three["who"]["client"]), three
    four, = changes(es, "analog", 4, "volt")
    assert (four["who"]["front_end"], four["after"]) == ("http", 4.25)
    assert four["who"]["client"].startswith("127.0.0.1"), four

    # The plain lines say the same; --channel selects, CSV reads back with the csv module.
    plain = journal(bus, srv=srv)
    assert re.search(rf"Z  local user {me} pid {tavlo_pid}  analog 1 volt 0\.00 V -> 1\.50 V\n", plain.stdout), plain
    r = journal(bus, "--csv", "--channel", "analog", "3-4", srv=srv)
    assert r.returncode == 0, r
    rows = list(csv.DictReader(io.StringIO(r.stdout)))
    assert [(row["channel"], row["front_end"], row["after"]) for row in rows] == [("3", "raw", "3.3"),
                                                                                 ("4", "http", "4.25")]
    # /api/journal: the same entries, filtered and paged.
    doc = json.load(urllib.request.urlopen(srv.url("/api/journal?channel=analog:1-2&limit=1")))
    assert [e["channel"] for e in doc["entries"]] == [1] and doc["more"] is python_ran
    if doc["more"]:
        nxt = json.load(urllib.request.urlopen(srv.url(f"/api/journal?channel=analog:1-2&after={doc['next']}")))
        assert [e["channel"] for e in nxt["entries"]] == [2] and nxt["more"] is False


@needs_cli
def test_a_trip_and_its_clear_show(journal_server, bus):
    srv = journal_server()
    with srv.connect() as s:
        assert ask(s, "POW:VOLT 5,(@1);STAT ON,(@1);:OUTP:PROT:WDOG:DEL 1;STAT ON;:SYST:ERR?").startswith("0,")
    time.sleep(2)
    with srv.connect() as s:
        assert ask(s, "OUTP:PROT:TRIP?") == "1"
        ask(s, "OUTP:PROT:CLE;:SYST:ERR?")
    es = entries(bus, "--since", "1m", srv=srv)
    events = [e["event"] for e in es]
    assert "trip" in events and "clear" in events, events
    trip = es[events.index("trip")]
    clear = es[events.index("clear")]
    assert trip["who"]["front_end"] == "protection" and "WDOG" in trip["detail"], trip
    assert clear["who"]["front_end"] == "raw" and clear["detail"] == "trip cleared (was WDOG)", clear
    # The sweep names the output it turned off, before the trip's own entry.
    off, = [e for e in changes(es, "power", 1, "on") if e["after"] == 0]
    assert off["who"]["front_end"] == "protection" and off["before"] == 1 and off["id"] < trip["id"]
    settings = [(e["quantity"], e["after"]) for e in es if e["event"] == "protection"]
    assert settings == [("watchdog_delay", 1), ("watchdog", 1)], settings


@needs_cli
def test_sigkill_loses_at_most_the_last_second(journal_server, bus, state_dir):
    srv = journal_server()
    with srv.connect() as s:
        assert ask(s, "ANAL:VOLT 1.25,(@5);:SYST:ERR?").startswith("0,")
    time.sleep(1.2)  # more than the journal's commit interval
    srv.proc.send_signal(signal.SIGKILL)
    srv.proc.wait(timeout=10)
    # No server now: tavlo reads the file in the state directory, read-only.
    es = entries(bus, "--state-dir", state_dir)
    five, = changes(es, "analog", 5, "volt")
    assert five["after"] == 1.25
    assert "exit" not in [e["event"] for e in es]
    # The next server goes on in the same file.
    srv2 = journal_server()
    with srv2.connect() as s:
        assert ask(s, "ANAL:VOLT 2.5,(@5);:SYST:ERR?").startswith("0,")
    es = entries(bus, srv=srv2)
    assert [e["after"] for e in changes(es, "analog", 5, "volt")] == [1.25, 2.5]
    srv2.stop()
    es = entries(bus, "--state-dir", state_dir)
    assert es[-1]["event"] == "exit" and es[-1]["detail"] == "stopped", es[-1]


@needs_cli
def test_refusals_name_what_is_wrong(journal_server, bus, state_dir, start_server):
    # No server and no file.
    r = journal(bus, "--state-dir", state_dir)
    assert (r.returncode, r.stderr) == (1, f"tavlo: no journal: no tavlo-scpid serves this bus and there is no "
                                           f"{state_dir}/journal.db\n")
    srv = journal_server()
    for args, message in [
        (("--since", "yesterday"), 'bad --since "yesterday"'),
        (("--csv", "--json"), "--csv and --json: choose one"),
        (("--channel",), "--channel needs KIND"),
        (("analog",), 'unexpected argument "analog" after journal'),
        (("--since", "1h", "--until", "2h"), "--until must come after --since"),
    ]:
        r = journal(bus, *args, srv=srv)
        assert r.returncode == 2 and message in r.stderr, (args, r)
    for query, message in [("since=soon", 'bad since "soon"'), ("limit=0", 'bad limit "0"'),
                           ("channel=heater:1", 'unknown kind "heater"'), ("order=newest&after=3", "use before"),
                           ("colour=red", 'unknown parameter "colour"'), ("since=%zz", "bad %-escape")]:
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(srv.url("/api/journal?" + query))
        assert e.value.code == 400
        assert message in json.load(e.value)["error"]["message"], query
    srv.stop()
    # A server without a state directory keeps none, and says so.
    plain = start_server(korvan_port=bus)
    r = journal(bus, srv=plain)
    assert (r.returncode, r.stderr) == (1, f"tavlo: tavlo-scpid (pid {plain.proc.pid}) keeps no journal: it runs "
                                           "without --state-dir\n"), r
    assert any("journal: off (no --state-dir)" in line for line in plain.log)
