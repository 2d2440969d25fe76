# Programs reaching the board through the server that owns its bus (its local socket): tavlo under the core's rules
# (the watchdog it keeps alive, a latched trip, read-only), the socket's permissions, bytes that are no request,
# and the end of the owner, after which the tools work directly again.
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from boardcases import writes
from conftest import SERVER, Server, ask

TAVLO = os.environ.get("TAVLO_CLI")
CONSOLE = os.environ.get("TAVLO_TEST_BIN")
needs_cli = pytest.mark.skipif(not TAVLO, reason="TAVLO_CLI names no tavlo program")
_count = [0]


@pytest.fixture
def bus():
    """A shared simulated bus of this test alone (KORVAN_PORT text), removed at the end."""
    _count[0] += 1
    name = f"t{os.getpid()}-local-{_count[0]}"
    yield f"sim:shared={name},slot=5"
    # The bus, and the note of its claim a killed server leaves.
    for path in (f"/dev/shm/korvan-sim-{os.geteuid()}-{name}", f"/dev/shm/korvan-sim-claimed-{name}"):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def tavlo(port, *args, srv=None, prefix=()):
    """tavlo on port, on srv's local socket when given (else the default folders: no owner found there)."""
    env = {k: v for k, v in os.environ.items() if k not in ("TAVLO_SLOT", "TAVLO_SOCKET_DIR")}
    env["KORVAN_PORT"] = port
    env.update(srv.client_env() if srv else {})
    return subprocess.run([*prefix, TAVLO, *args], capture_output=True, text=True, env=env, timeout=30)


def refused_by(srv, why):
    return f"tavlo: tavlo-scpid (pid {srv.proc.pid}), which owns the bus, refused: {why}\n"


TRIPPED = "output protection tripped (WDOG): nothing is switched on until OUTPut:PROTection:CLEar"


@needs_cli
def test_tavlo_once_a_second_keeps_the_watchdog_from_tripping_and_silence_trips_it(start_server, bus):
    srv = start_server(korvan_port=bus)
    r = tavlo(bus, "set", "power", "1", "volt=5", "on=on", srv=srv)
    assert (r.returncode, r.stderr) == (0, ""), r
    with srv.connect() as s:
        assert ask(s, "OUTP:PROT:WDOG:DEL 3;STAT ON;STAT?") == "1"
    # Four seconds of a set once a second: longer than the delay, so only tavlo's commands keep the outputs on.
    for volt in ("1.0", "1.5", "2.0", "2.5"):
        time.sleep(1)
        r = tavlo(bus, "--json", "set", "analog", "4", f"volt={volt}", srv=srv)
        assert r.returncode == 0, r
        assert json.loads(r.stdout)["analog"][0]["volt"] == float(volt)
    r = tavlo(bus, "get", "power", "1", "on", srv=srv)
    assert (r.returncode, r.stdout) == (0, "on\n"), r
    # Silence: the watchdog trips and every output goes off.
    time.sleep(4)
    with srv.connect() as s:
        assert ask(s, "OUTP:PROT:TRIP?;CAUS?;:POW:STAT? (@1)") == "1;WDOG;0"
    r = tavlo(bus, "set", "power", "1", "on=on", srv=srv)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", refused_by(srv, TRIPPED)), r


@needs_cli
def test_with_a_trip_latched_switching_on_fails_naming_it_and_nothing_is_written(start_server, bus, tmp_path):
    trace = tmp_path / "trace"
    srv = start_server(korvan_port=bus, env={"KORVAN_TRACE": str(trace)})
    with srv.connect() as s:
        assert ask(s, "OUTP:PROT:WDOG:DEL 1;STAT ON;STAT?") == "1"
        time.sleep(1.5)
        assert ask(s, "OUTP:PROT:TRIP?") == "1"
    written = writes(trace)
    for args in (["set", "power", "1", "on=on"], ["set", "power", "1", "volt=2", "on=on"], ["--json", "set", "digital",
                                                                                            "3", "on"]):
        r = tavlo(bus, *args, srv=srv)
        assert (r.returncode, r.stderr) == (1, refused_by(srv, TRIPPED)), r
        if "--json" in args:
            assert json.loads(r.stdout) == {"error": {"message": refused_by(srv, TRIPPED)[7:-1]}}
    assert writes(trace) == written
    # Setpoints and switching off stay allowed while the trip is latched; reads answer.
    r = tavlo(bus, "set", "power", "1", "volt=2", srv=srv)
    assert r.returncode == 0, r
    r = tavlo(bus, "off", srv=srv)
    assert r.returncode == 0, r
    r = tavlo(bus, "get", "power", "1", "volt", srv=srv)
    assert (r.returncode, r.stdout) == (0, "2.00\n"), r
    log = srv.stderr()
    assert f"local client user " in log and f": slot 5, power 1: on=on: refused: {TRIPPED}" in log, log


@needs_cli
def test_a_read_only_server_refuses_changes_and_answers_reads(start_server, bus):
    srv = start_server("--read-only", korvan_port=bus)
    r = tavlo(bus, "set", "analog", "1", "volt=1", srv=srv)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", refused_by(srv, "the server is read-only")), r
    r = tavlo(bus, "off", srv=srv)
    assert (r.returncode, r.stderr) == (1, refused_by(srv, "the server is read-only")), r
    r = tavlo(bus, "get", "analog", "1", "volt", srv=srv)
    assert (r.returncode, r.stdout) == (0, "0.00\n"), r


@needs_cli
def test_tavlo_names_the_owner_and_after_its_sigkill_works_directly_within_a_second(bus):
    srv = Server(korvan_port=bus)
    try:
        r = tavlo(bus, "--json", "info", srv=srv)
        assert r.returncode == 0, r
        assert json.loads(r.stdout)["port"]["owner"] == {"program": "tavlo-scpid", "pid": srv.proc.pid}
        r = tavlo(bus, "info", srv=srv)
        assert f" through tavlo-scpid (pid {srv.proc.pid})\n" in r.stdout, r
        r = tavlo(bus, "set", "analog", "1", "volt=1.5", srv=srv)
        assert r.returncode == 0, r
    finally:
        srv.proc.send_signal(signal.SIGKILL)
        srv.proc.wait()
    # Its socket file stays behind; nobody answers there, and the bus is free.
    assert any(name.endswith(".sock") for name in os.listdir(srv.socket_dir))
    deadline = time.monotonic() + 1
    while True:
        r = tavlo(bus, "--json", "info", srv=srv)
        if r.returncode == 0 or time.monotonic() > deadline:
            break
    assert r.returncode == 0, r
    assert "owner" not in json.loads(r.stdout)["port"]
    r = tavlo(bus, "get", "analog", "1", "volt", srv=srv)
    assert (r.returncode, r.stdout) == (0, "1.50\n"), r
    # A new server replaces the file left behind, and the tools go through it.
    again = Server(korvan_port=bus, env=srv.client_env())
    try:
        r = tavlo(bus, "info", srv=again)
        assert f" through tavlo-scpid (pid {again.proc.pid})\n" in r.stdout, r
    finally:
        assert again.stop() == 0, again.stderr()
    assert not os.listdir(srv.socket_dir)  # a server that ends removes its socket


@needs_cli
def test_without_the_owners_socket_tavlo_is_refused_naming_the_owner(start_server, bus):
    # A server whose socket is not where this user's programs look: the adapter's refusal, as before the socket.
    srv = start_server(korvan_port=bus)
    r = tavlo(bus, "get", "analog", "1")
    assert r.returncode == 1, r
    assert f"is owned by tavlo-scpid (pid {srv.proc.pid})" in r.stderr, r


@needs_cli
def test_a_user_neither_root_nor_in_the_group_is_refused_by_the_sockets_permissions(start_server, bus):
    if os.geteuid() != 0:
        pytest.skip("runs the client as user nobody: needs root")
    if not shutil.which("setpriv"):
        pytest.skip("needs setpriv (util-linux) to run the client as user nobody")
    srv = start_server(korvan_port=bus)
    path = os.path.join(srv.socket_dir, os.listdir(srv.socket_dir)[0])
    assert oct(os.stat(path).st_mode & 0o777) == "0o660"
    nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    r = tavlo(bus, "get", "analog", "1", srv=srv, prefix=nobody)
    group = "tavlo" if os.stat(path).st_gid == _gid("tavlo") else _group_name(os.stat(path).st_gid)
    assert r.returncode == 1, r
    assert r.stderr.startswith(f"tavlo: the owner of the bus serves it on {path}, which refuses user nobody (permission "
                               f"denied): the socket is for user root and the members of group {group} (mode 0660)"), r
    # Root reaches it.
    r = tavlo(bus, "get", "analog", "1", "volt", srv=srv)
    assert (r.returncode, r.stdout) == (0, "0.00\n"), r


def _gid(name):
    import grp
    try:
        return grp.getgrnam(name).gr_gid
    except KeyError:
        return None


def _group_name(gid):
    import grp
    return grp.getgrgid(gid).gr_name


def _message(payload):
    return struct.pack("<I", len(payload)) + payload


def _reply(sock):
    header = sock.recv(4, socket.MSG_WAITALL)
    if len(header) < 4:
        return None
    (length,) = struct.unpack("<I", header)
    return sock.recv(length, socket.MSG_WAITALL)


@needs_cli
def test_bytes_that_are_no_request_end_their_connection_and_the_server_goes_on(start_server, bus):
    srv = start_server(korvan_port=bus)
    path = os.path.join(srv.socket_dir, os.listdir(srv.socket_dir)[0])
    for garbage in (_message(b"\x63"), _message(b"\x0a\x05\x07\x00\x00\x00\x00"), struct.pack("<I", 1 << 30),
                    _message(b"\x02trailing")):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(path)
            s.sendall(garbage)
            assert _reply(s) is None  # closed without a reply
    # Another version of the protocol is told so.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(_message(b"\x01" + struct.pack("<H", 99)))
        reply = _reply(s)
        assert reply[0] == 1 and b"speaks version 2 of the local protocol, this library version 99" in reply, reply
    r = tavlo(bus, "get", "analog", "1", "volt", srv=srv)
    assert (r.returncode, r.stdout) == (0, "0.00\n"), r
    assert srv.stderr().count("not a request of the local protocol") == 4, srv.stderr()


def _metrics(srv):
    import http.client
    import re
    from conftest import wait_for
    assert wait_for(lambda: re.search(r"web page on http://127\.0\.0\.1:(\d+)/", srv.stderr()))
    port = int(re.search(r"web page on http://127\.0\.0\.1:(\d+)/", srv.stderr()).group(1))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    return {m.group(1): float(m.group(2)) for m in
            re.finditer(r'^tavlo_board_exchanges_total\{function="(local_[a-z_]+)"\} (\S+)$', text, re.M)}


@needs_cli
def test_a_whole_kind_is_one_request_to_the_owner(start_server, bus):
    srv = start_server("--http", "127.0.0.1:0", korvan_port=bus)
    r = tavlo(bus, "--slot", "5", "get", "analog", srv=srv)
    assert r.returncode == 0 and len(r.stdout.splitlines()) == 9, r
    counts = _metrics(srv)
    assert (counts.get("local_read_channels"), counts.get("local_read", 0)) == (1, 0), counts
    r = tavlo(bus, "--slot", "5", "get", srv=srv)
    assert r.returncode == 0, r
    assert _metrics(srv)["local_read_channels"] == 1 + 3, counts  # one per kind


@needs_cli
def test_a_server_of_another_user_serves_its_board_to_this_users_tools():
    # As the packaged service: the server runs as its own user, whose shared simulated bus is not this user's; this
    # user's tools meet the board the server serves, not a bus of their own.
    if os.geteuid() != 0:
        pytest.skip("runs the server as user nobody: needs root")
    if not shutil.which("setpriv"):
        pytest.skip("needs setpriv (util-linux) to run the server as user nobody")
    import pwd
    nobody = pwd.getpwnam("nobody")
    # Its folder, as systemd's RuntimeDirectory= gives it: the server's user's, readable by all.
    folder = tempfile.mkdtemp(prefix="tavlo-service-")
    os.chmod(folder, 0o755)
    os.chown(folder, nobody.pw_uid, nobody.pw_gid)
    _count[0] += 1
    name = f"t{os.getpid()}-local-{_count[0]}"
    port = f"sim:shared={name},slot=5"
    segments = [f"/dev/shm/korvan-sim-{uid}-{name}" for uid in (nobody.pw_uid, 0)]
    srv = Server(argv=["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", SERVER, "--listen",
                       "127.0.0.1:0"], korvan_port=port, env={"TAVLO_SOCKET_DIR": folder})
    try:
        r = tavlo(port, "set", "analog", "1", "volt=2.5", srv=srv)
        assert r.returncode == 0, r
        with srv.connect() as s:
            assert ask(s, "ANAL:VOLT? (@1)") == "2.50"
        assert os.path.exists(segments[0]) and not os.path.exists(segments[1])
        assert "tavlo-scpid: local client user root pid " in srv.stderr()
        # This user's console would open a bus of its own of that name: it is refused naming the owner (its
        # start-up error line, status 1), and no bus of root's is made.
        owner = f"tavlo-scpid (pid {srv.proc.pid})"
        console = subprocess.run([CONSOLE, "-q"], input="\x1b", capture_output=True, text=True, timeout=30,
                                 env=dict(os.environ, KORVAN_PORT=port))
        assert (console.returncode, console.stdout) == (
            1, f"Error at KORVAN_Open: KORVAN_Open: shared simulated bus '{name}' is owned by {owner}, I/O Error "
               f"Message: /dev/shm/korvan-sim-claimed-{name}: claimed by {owner} for as long as it runs: reach the "
               "board through it (tavlo-scpid serves it over SCPI and VXI-11, e.g. to pyvisa or lxi scpi), or end "
               "it and open again\n"), console
        assert not os.path.exists(segments[1])
        # Without the server this user's tools open a bus of their own, and its note has gone with it.
        assert srv.stop() == 0, srv.stderr()
        assert not os.path.exists(f"/dev/shm/korvan-sim-claimed-{name}")
        r = tavlo(port, "get", "analog", "1", "volt", srv=srv)
        assert (r.returncode, r.stdout) == (0, "0.00\n"), r
    finally:
        srv.stop()
        shutil.rmtree(folder, ignore_errors=True)
        for segment in segments + [f"/dev/shm/korvan-sim-claimed-{name}"]:
            if os.path.exists(segment):
                os.unlink(segment)
