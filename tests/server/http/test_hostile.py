# tavlo-scpid's web side against requests an attacker would send: bytes that are not UTF-8, names that are
# not the server's own (DNS rebinding), descriptor floods, trickling clients, and the small leaks.
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

from conftest import SERVER, WebServer, metric, wait_for


def raw(port, request, host="127.0.0.1", timeout=5):
    """The whole answer to one request sent as bytes (the server closes after it, or the peer does)."""
    with socket.create_connection((host, port), timeout=timeout) as sock:
        sock.sendall(request)
        sock.shutdown(socket.SHUT_WR)
        answer = b""
        try:
            while chunk := sock.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
        return answer


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0].decode("latin-1")
    return int(line.split(" ")[1]) if line.startswith("HTTP/") else None


def still_serving(server):
    assert server.proc.poll() is None, server.stderr()
    assert server.request("GET", "/")[0] == 200
    assert server.scpi("*IDN?")[0].startswith("TAVLO,")


# ---- Bytes that are not UTF-8 -----------------------------------------------------------------------------------

def test_bytes_that_are_not_utf8_get_an_answer_and_the_server_goes_on(start_server):
    s = start_server("--http-write")
    token = s.token()
    head = f"Host: 127.0.0.1:{s.http_port}\r\n".encode()
    triggers = [
        (b"GET /\xff HTTP/1.1\r\n" + head + b"Connection: close\r\n\r\n", 404),
        (b"POST /api/set HTTP/1.1\r\n" + head + b"Origin: http://\xfe\r\nContent-Type: application/json\r\n"
         b"Content-Length: 2\r\nConnection: close\r\n\r\n{}", 403),
    ]
    body = b'{"kind":"analog","channel":1,"name":"\xff","value":1}'
    triggers.append((b"POST /api/set HTTP/1.1\r\n" + head + b"X-Tavlo-Token: " + token.encode() +
                     b"\r\nContent-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
                     b"\r\nConnection: close\r\n\r\n" + body, 400))
    for request, status in triggers:
        answer = raw(s.http_port, request)
        assert status_of(answer) == status, (request, answer)
        json.loads(answer.split(b"\r\n\r\n", 1)[1])  # valid JSON, the bad bytes replaced
        still_serving(s)


def test_a_board_identity_that_is_not_utf8(start_server):
    s = start_server(korvan_port="sim:slot=5,id=TAVLO%FFboard")
    status, _, body = s.request("GET", "/api/board")
    assert status == 200, body
    assert json.loads(body)["identity"]["product_id"] == "TAVLO\ufffdboard"
    still_serving(s)


# ---- DNS rebinding: only the server's own names -----------------------------------------------------------------

NS_ADDRESS = "10.77.0.1"  # an address of the test's own network namespace, not loopback

# Sends one GET (or POST) with the given Host to addr:port from inside the server's namespace; prints the
# status code (0 when the server closed without one).
NS_CLIENT = r"""
import socket, sys
addr, port, host, method, path = sys.argv[1:6]
s = socket.create_connection((addr, int(port)), timeout=5)
body = b'{"kind":"analog","channel":1,"name":"volt","value":1}' if method == "POST" else b""
s.sendall(f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
          f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
answer = b""
while True:
    try:
        chunk = s.recv(65536)
    except ConnectionResetError:
        break
    if not chunk:
        break
    answer += chunk
head = answer.split(b"\r\n", 1)[0].split(b" ")
print(int(head[1]) if len(head) > 1 else 0, "tavlo-token" in answer.decode("latin-1"))
"""


class AnyAddressServer(WebServer):
    """The server with --http at the address given (http_address), its port read from the start line."""

    http_address = "127.0.0.1"

    def __init__(self, args=(), argv=None, **kw):
        self.http_port = None
        argv = argv or [SERVER, "--listen", "127.0.0.1:0", "--http", self.http_address + ":0", *args]
        super(WebServer, self).__init__(argv=argv, **kw)

    def _read_start_line(self, line):
        super()._read_start_line(line)
        if m := re.search(r"web page on http://\S+:(\d+)/", line):
            self.http_port = int(m.group(1))


class NamespaceServer(AnyAddressServer):
    """The server with --http 0.0.0.0:0, alone in a network namespace of the test's own (loopback only, with
    NS_ADDRESS on lo as a second address): nothing it does is seen outside."""

    def __init__(self, args=(), **kw):
        cmd = ("ip link set lo up && ip addr add " + NS_ADDRESS + "/32 dev lo && exec \"$0\" \"$@\"")
        argv = ["unshare", "-n", "sh", "-c", cmd, SERVER, "--listen", "127.0.0.1:0", "--http", "0.0.0.0:0",
                "--http-write", *args]
        super().__init__(argv=argv, **kw)

    def ask(self, addr, host, method="GET", path="/"):
        out = subprocess.run(["nsenter", "-t", str(self.proc.pid), "-n", sys.executable, "-c", NS_CLIENT, addr,
                              str(self.http_port), host, method, path],
                             capture_output=True, text=True, timeout=20)
        assert out.returncode == 0, out.stderr
        status, token_shown = out.stdout.split()
        return int(status), token_shown == "True"


needs_namespaces = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"),
                                      reason="needs root, unshare and nsenter for a network namespace")


@needs_namespaces
def test_beyond_loopback_only_the_servers_own_names_are_served():
    s = NamespaceServer(("--http-host", "Lab-7.example"))
    try:
        p = s.http_port
        for addr, host in [(NS_ADDRESS, f"{NS_ADDRESS}:{p}"), (NS_ADDRESS, "lab-7.example"),
                           (NS_ADDRESS, f"LAB-7.EXAMPLE:{p}"), ("127.0.0.1", f"localhost:{p}"),
                           ("127.0.0.1", f"127.0.0.1:{p}")]:
            assert s.ask(addr, host) == (200, True), (addr, host)
            assert s.ask(addr, host, path="/api/board")[0] == 200, (addr, host)
        # A rebound name: no route answers, and the page with its token is never shown.
        for host in ["evil.example", f"evil.example:{p}", "lab-7.example.evil.example", "", "10.77.0.2",
                     f"[::1]:{p}", "127.0.0.1"]:
            for method, path in [("GET", "/"), ("GET", "/api/board"), ("GET", "/events"), ("GET", "/metrics"),
                                 ("GET", "/lxi/identification"), ("POST", "/api/set")]:
                assert s.ask(NS_ADDRESS, host, method, path) == (403, False), (host, method, path)
        assert s.proc.poll() is None, s.stderr()
    finally:
        assert s.stop() == 0, s.stderr()


class MappedServer(AnyAddressServer):
    http_address = "[::ffff:127.0.0.1]"


def test_v4_mapped_loopback_is_loopback():
    s = MappedServer(("--http-write",))
    try:
        port = s.http_port
        for host, status in [(f"[::ffff:127.0.0.1]:{port}", 200), (f"127.0.0.1:{port}", 200),
                             (f"localhost:{port}", 200), ("rebound.example", 403), (f"rebound.example:{port}", 403)]:
            answer = raw(port, f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            assert status_of(answer) == status, (host, answer[:200])
            assert (b'name="tavlo-token"' in answer) == (status == 200)
    finally:
        assert s.stop() == 0, s.stderr()


def test_http_host_option_is_checked():
    for args, message in [(["--http-host", "lab"], "--http-host needs --http ADDR:PORT"),
                          (["--http", "0", "--http-host", "a:80"], "--http-host a:80: expected a host name")]:
        out = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=10)
        assert out.returncode == 2 and message in out.stderr, out.stderr


# ---- The small ones ---------------------------------------------------------------------------------------------

def post(s, body, token):
    return s.request("POST", "/api/set", body, {"Content-Type": "application/json", "X-Tavlo-Token": token,
                                                "Origin": f"http://127.0.0.1:{s.http_port}"})


def test_a_member_given_twice_is_refused_and_nothing_is_sent(start_server):
    s = start_server("--http-write")
    status, _, body = post(s, '{"kind":"analog","channel":2,"name":"volt","value":1,"value":2}', s.token())
    assert (status, json.loads(body)) == (400, {"error": {"message": 'the member "value" is given twice'}})
    assert s.get_json("/api/board")["analog"][1]["volt"] == 0.0


@pytest.mark.parametrize("value,status,message", [
    ("1e300", 422, "analog channel 2: volt=1e+300 V is outside the board's limits -10.00..10.00 V"),
    ("-1e300V", 422, "analog channel 2: volt=-1e+300 V is outside the board's limits -10.00..10.00 V"),
    ("1e-400", 200, None),
])
def test_extreme_values_are_shown_as_given(start_server, value, status, message):
    s = start_server("--http-write")
    got, _, body = post(s, json.dumps({"kind": "analog", "channel": 2, "name": "volt", "value": value}), s.token())
    assert got == status, body
    if message:
        assert json.loads(body)["error"]["message"] == message
    else:
        assert json.loads(body)["analog"][0]["volt"] == 0.0


def test_read_only_with_http_write_says_read_only_everywhere(start_server):
    s = start_server("--http-write", "--read-only")
    assert "(read-only)" in s.stderr() and "changes allowed" not in s.stderr()
    assert '<meta name="tavlo-token" content="">' in s.request("GET", "/")[2]


def test_a_viewer_that_resets_at_once_is_logged_with_its_address(start_server):
    s = start_server()
    ports = []
    for _ in range(10):
        sock = socket.socket()
        sock.connect(("127.0.0.1", s.http_port))
        ports.append(sock.getsockname()[1])
        sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{s.http_port}\r\n\r\n".encode())
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()  # a reset, right after the request
    assert wait_for(lambda: s.stderr().count("viewer 127.0.0.1:") >= 2)
    still_serving(s)
    viewers = re.findall(r"viewer (\S+) ", s.stderr())
    assert viewers and all(v in [f"127.0.0.1:{p}" for p in ports] for v in viewers), viewers


# ---- /api/board costs no exchange beyond the feed's own -------------------------------------------------------

def test_api_board_reads_the_board_at_most_once_a_second_and_after_writes(start_server):
    s = start_server()
    reads = lambda: metric(s.metrics(), "tavlo_board_exchanges_total", '{function="read_channels"}')
    time.sleep(1.1)
    before = reads()  # this scrape read the board: the next second's requests are answered from it
    start = time.monotonic()
    for _ in range(50):
        assert s.request("GET", "/api/board")[0] == 200
    if time.monotonic() - start < 0.9:
        assert reads() == before
    # A write by another client is seen at once.
    assert s.scpi("ANAL:VOLT 1.25,(@3)") == ["0,\"No error\""]
    assert s.get_json("/api/board")["analog"][2]["volt"] == 1.25


# ---- Descriptors run out; slow clients ----------------------------------------------------------------------

def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.skipif(os.environ.get("TAVLO_SANITIZED") == "1", reason="sanitizers need free descriptors themselves")
@pytest.mark.skipif(not shutil.which("prlimit"), reason="needs prlimit")
def test_out_of_descriptors_the_page_pauses_and_logs(start_server):
    s = start_server(argv=["prlimit", "--nofile=32", SERVER, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                           "--max-per-address", "100"])
    clients = []
    for _ in range(40):
        c = socket.create_connection(("127.0.0.1", s.http_port), timeout=5)
        c.sendall(b"G")  # a request begun, never finished
        clients.append(c)
    assert wait_for(lambda: "http: accept failed: Too many open files" in s.stderr())
    before = cpu_seconds(s.proc.pid)
    time.sleep(1)
    assert cpu_seconds(s.proc.pid) - before < 0.3  # it waits, it does not spin
    assert s.stderr().count("http: accept failed") <= 3  # and does not flood the log
    for c in clients:
        c.close()
    assert wait_for(lambda: s.request("GET", "/api/board")[0] == 200, timeout=10)
    still_serving(s)


def test_trickling_clients_do_not_lock_out_well_behaved_ones(start_server):
    s = start_server("--max-per-address", "100")  # every trickler comes from 127.0.0.1, as the good client
    tricklers = []
    for _ in range(70):
        c = socket.create_connection(("127.0.0.1", s.http_port), timeout=5)
        c.sendall(b"G")
        tricklers.append(c)
    time.sleep(0.2)
    for i in range(20):
        status, _, body = s.request("GET", "/api/board")
        assert status == 200, (i, body)
    assert "closed to make room" in s.stderr()
    for c in tricklers:
        c.close()


def test_a_request_header_that_trickles_is_cut_off(start_server):
    s = start_server()
    with socket.create_connection(("127.0.0.1", s.http_port), timeout=20) as c:
        c.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{s.http_port}\r\n".encode())
        start = time.monotonic()
        try:
            while time.monotonic() - start < 15:
                c.sendall(b"X-A: b\r\n")
                time.sleep(0.5)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert 9 <= time.monotonic() - start < 13


def test_one_address_pipelining_slowly_does_not_hold_the_page_for_others(start_server):
    s = start_server()
    # 64 connections from 127.0.0.1, each with 40 requests for the largest file pipelined and no answer read: the
    # server's writes wait, so none of them waits for a request it could be closed for.
    pipelined = f"GET /uPlot.iife.min.js HTTP/1.1\r\nHost: 127.0.0.1:{s.http_port}\r\n\r\n".encode() * 40
    hogs = []
    for _ in range(64):
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.settimeout(5)
        c.connect(("127.0.0.1", s.http_port))
        try:
            c.sendall(pipelined)
        except OSError:
            pass  # refused and closed already
        hogs.append(c)
    time.sleep(0.5)
    other = socket.socket()
    other.bind(("127.0.0.2", 0))
    other.connect(("127.0.0.1", s.http_port))
    answer = raw_from(other, f"GET /api/board HTTP/1.1\r\nHost: 127.0.0.1:{s.http_port}\r\n"
                             "Connection: close\r\n\r\n".encode())
    assert status_of(answer) == 200, answer[:200]
    assert wait_for(lambda: "http: connection from 127.0.0.1:" in s.stderr() and
                    "refused: its address holds 16 connections already (--max-per-address)" in s.stderr())
    for c in hogs:
        c.close()


def raw_from(sock, request):
    sock.settimeout(5)
    sock.sendall(request)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    sock.close()
    return data
