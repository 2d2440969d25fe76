# The shipped programs, unchanged, on the fake i2c-dev kernel preloaded in front of libc: TAVLO-Test, tavlo, the
# Python package and tavlo-scpid (raw SCPI and the web page), on the three slot mappings. The board keeps its
# state from one program to the next, as a powered board does.
import http.client
import json
import os
import signal
import socket
import subprocess
import sys

import pytest

from fakekernel import MAPPINGS, FakeKernel
from scpid import Server

TAVLO = os.environ["TAVLO_BIN"]
TAVLO_TEST = os.environ["TAVLO_TEST_BIN"]

IDN = "TAVLO,4711001,0,1.05"


@pytest.fixture(params=list(MAPPINGS))
def kernel(request, tmp_path):
    return FakeKernel(tmp_path, request.param)


def environment(kernel, extra=None):
    e = {k: v for k, v in os.environ.items() if k not in ("KORVAN_PORT", "TAVLO_SLOT", "KORVAN_TRACE")}
    e.update(kernel.env())
    e.update(extra or {})
    return e


def tavlo(kernel, *args, extra=None):
    return subprocess.run([TAVLO, *args], capture_output=True, text=True, env=environment(kernel, extra), timeout=30)


def python(kernel, code):
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment(kernel),
                          timeout=60)
    assert proc.returncode == 0, proc
    return proc.stdout


def test_tavlo_set_then_get_in_another_process(kernel):
    slot = str(kernel.slot)
    r = tavlo(kernel, "--slot", slot, "set", "analog", "2", "volt=2.5", "max=3")
    assert (r.returncode, r.stderr) == (0, ""), r
    r = tavlo(kernel, "--slot", slot, "--json", "get", "analog", "2")
    assert r.returncode == 0, r
    assert json.loads(r.stdout) == {"slot": kernel.slot,
                                    "analog": [{"channel": 2, "volt": 2.5, "min": -10.0, "max": 3.0, "on": False}]}


def test_tavlo_info_reads_the_identity(kernel):
    r = tavlo(kernel, "--slot", str(kernel.slot), "--json", "info")
    assert r.returncode == 0, r
    info = json.loads(r.stdout)
    assert info["identity"]["product_number"] == 4711001
    assert info["identity"]["product_id"] == "TAVLO laboratory output board, 8 analog, 4 power, 8 digital outputs"


def test_the_trace_shows_the_bus_device_and_the_bytes(kernel, tmp_path):
    trace = tmp_path / "trace"
    r = tavlo(kernel, "--slot", str(kernel.slot), "set", "power", "1", "volt=1.5", extra={"KORVAN_TRACE": str(trace)})
    assert r.returncode == 0, r
    writes = [line for line in trace.read_text().splitlines() if " write " in line]
    # 1.50 V = 150 counts of 10 mV, little-endian, to the first power setpoint (0x22).
    assert any(f"slot={kernel.slot:02X}h dev=1 write W=[22 96 00] stop status=0 ok" in w for w in writes), writes
    assert all(" bus=/dev/i2c-" in w for w in writes), writes


def test_an_empty_slot_of_the_slot_table_does_not_answer(tmp_path):
    kernel = FakeKernel(tmp_path, "slots")
    r = tavlo(kernel, "--slot", "2", "get", "analog", "1")
    assert r.returncode == 1, r
    assert r.stderr.startswith("tavlo: TAVLO_GetAnalogCapability failed with status 3: "), r.stderr
    assert "(address 0x40 on /dev/i2c-3)" in r.stderr and "errno 6, ENXIO" in r.stderr, r.stderr


def test_a_bus_that_is_not_there(tmp_path):
    kernel = FakeKernel(tmp_path, "default")
    r = tavlo(kernel, "--slot", "0", "info", extra={"KORVAN_PORT": "/dev/i2c-9"})
    assert r.returncode == 1, r
    assert "/dev/i2c-9" in r.stderr and "ENOENT" in r.stderr, r.stderr


def test_the_python_package_sees_what_tavlo_set(kernel):
    r = tavlo(kernel, "--slot", str(kernel.slot), "set", "power", "3", "volt=12", "curr=0.5", "on=1")
    assert r.returncode == 0, r
    out = python(kernel, f"""
import tavlo
with tavlo.open(port={kernel.port!r}, slot={kernel.slot}) as board:
    print(board.power[3].voltage, board.power[3].current, board.power[3].on)
    board.analog[4].voltage = -1.25
""")
    assert out == "12.0 0.5 True\n"
    r = tavlo(kernel, "--slot", str(kernel.slot), "get", "analog", "4")
    assert r.returncode == 0, r
    assert "-1.25" in r.stdout, r.stdout


def scpi(port, *lines):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        f = s.makefile("rw", newline="\n")
        replies = []
        for line in lines:
            f.write(line + "\n")
            f.flush()
            if "?" in line:
                replies.append(f.readline().rstrip("\n"))
        return replies


class WebServer(Server):
    def __init__(self, args=(), **kw):
        self.http_port = None
        super().__init__(("--http", "127.0.0.1:0", *args), **kw)

    def _read_start_line(self, line):
        import re
        super()._read_start_line(line)
        if m := re.search(r"web page on http://127\.0\.0\.1:(\d+)/", line):
            self.http_port = int(m.group(1))

    def _started(self):
        return super()._started() and self.http_port is not None


def get_board(server):
    conn = http.client.HTTPConnection("127.0.0.1", server.http_port, timeout=10)
    try:
        conn.request("GET", "/api/board")
        reply = conn.getresponse()
        return reply.status, json.loads(reply.read())
    finally:
        conn.close()


def test_the_server_answers_scpi_and_serves_the_board(kernel):
    r = tavlo(kernel, "--slot", str(kernel.slot), "set", "digital", "5", "on=1")
    assert r.returncode == 0, r
    e = kernel.env()
    server = WebServer(("--slot", str(kernel.slot)), korvan_port=e.pop("KORVAN_PORT"), env=e)
    try:
        assert scpi(server.port, "*IDN?", "ROUT:CLOS? (@5)", "ANAL:VOLT 1.5,(@7)", "SYST:ERR?") == [
            IDN, "1", '0,"No error"']
        status, board = get_board(server)
        assert status == 200, board
        assert board["slot"] == kernel.slot
        assert board["identity"]["product_number"] == 4711001
        assert board["analog"][6] == {"channel": 7, "volt": 1.5, "min": -10.0, "max": 10.0, "on": False}
        assert board["digital"][4] == {"channel": 5, "on": True}
    finally:
        assert server.stop() == 0, server.stderr()


def console(kernel, keys):
    proc = subprocess.run([TAVLO_TEST, "-q"], input=keys, capture_output=True, text=True, env=environment(kernel),
                          timeout=30)
    assert proc.returncode == 0, proc
    return proc.stdout


def test_the_console_finds_and_drives_the_board(kernel):
    slot = f"SLX slot number: {kernel.slot:02X}h ({kernel.slot})\n"
    out = console(kernel, f"O{kernel.slot}\nqnA2\n3.25\no")
    assert out == ("Enter the new SLX slot number: Device found\nProduct number: 4711001\n"
                   "Enter the channel number (1..8): Enter the new analog output voltage in V: " + slot)
    r = tavlo(kernel, "--slot", str(kernel.slot), "--json", "get", "analog", "2")
    assert r.returncode == 0, r
    assert json.loads(r.stdout)["analog"][0]["volt"] == 3.25


# --- without a slot: every tool finds the board by the one scan rule -------------------------------------------

def test_tavlo_scan_finds_the_one_board(kernel):
    r = tavlo(kernel, "scan")
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{kernel.slot}\n", ""), r
    r = tavlo(kernel, "--json", "scan")
    assert (r.returncode, json.loads(r.stdout)) == (0, {"slots": [kernel.slot]}), r


def test_tavlo_set_and_get_without_a_slot(kernel):
    r = tavlo(kernel, "set", "power", "2", "volt=7.5", "on=1")
    assert (r.returncode, r.stderr) == (0, ""), r
    r = tavlo(kernel, "--json", "get", "power", "2")
    assert r.returncode == 0, r
    assert json.loads(r.stdout) == {"slot": kernel.slot, "power": [
        {"channel": 2, "volt": 7.5, "min": 0.0, "max": 30.0, "curr": 0.0, "currmax": 3.0, "on": True}]}


def test_python_opens_the_port_without_a_slot(kernel):
    r = tavlo(kernel, "--slot", str(kernel.slot), "set", "analog", "8", "volt=-4.5")
    assert r.returncode == 0, r
    out = python(kernel, f"""
import tavlo
with tavlo.open(port={kernel.port!r}) as board:
    print(board.slot, board.analog[8].voltage)
""")
    assert out == f"{kernel.slot} -4.5\n"


def test_the_server_and_its_page_without_a_slot(kernel):
    e = kernel.env()
    server = WebServer(korvan_port=e.pop("KORVAN_PORT"), env=e)
    try:
        assert scpi(server.port, "*IDN?", "SYST:SLOT?", "SYST:ERR?") == [IDN, str(kernel.slot), '0,"No error"']
        status, board = get_board(server)
        assert (status, board["slot"], board["identity"]["product_number"]) == (200, kernel.slot, 4711001), board
    finally:
        assert server.stop() == 0, server.stderr()


# --- one owner: a running server claims its i2c-dev buses ------------------------------------------------------

# The first bus of each mapping as the refusal names it, and its device.
OWNED_BUS = {"default": ("/dev/i2c-0", "/dev/i2c-0"), "slots": ("/dev/i2c-2 (slot 01h)", "/dev/i2c-2"),
             "slotreg": ("/dev/i2c-4", "/dev/i2c-4")}


def test_the_server_owns_the_bus_until_it_is_killed(kernel):
    e = kernel.env()
    server = Server(korvan_port=e.pop("KORVAN_PORT"), env=e)
    label, device = OWNED_BUS[kernel.mapping]
    owner = f"tavlo-scpid (pid {server.proc.pid})"
    error = f"KORVAN_Open: {label} is owned by {owner}"
    io = (f"{device}: claimed by {owner} for as long as it runs: reach the board through it (tavlo-scpid serves it "
          "over SCPI and VXI-11, e.g. to pyvisa or lxi scpi), or end it and open again")
    try:
        proc = subprocess.run([TAVLO_TEST, "-q"], input="\x1b", capture_output=True, text=True,
                              env=environment(kernel), timeout=30)
        assert (proc.returncode, proc.stdout) == (1, f"Error at KORVAN_Open: {error}, I/O Error Message: {io}\n")
        second = subprocess.run([os.environ["TAVLO_SCPID"], "--listen", "127.0.0.1:0"], capture_output=True,
                                text=True, env=environment(kernel), timeout=30)
        assert (second.returncode, second.stderr) == (
            1, f"tavlo-scpid: KORVAN_Open failed with status 8: {error} (I/O: {io})\n"), second
        # tavlo goes through the owner.
        r = tavlo(kernel, "get", "digital", "1", extra=server.client_env())
        assert (r.returncode, r.stderr) == (0, ""), r
        assert scpi(server.port, "ROUT:CLOS (@1)", "ROUT:CLOS? (@1)") == ["1"]
    finally:
        server.proc.send_signal(signal.SIGKILL)
        server.proc.wait()
    console(kernel, "\x1b")
    r = tavlo(kernel, "--json", "get", "digital", "1")
    assert r.returncode == 0 and json.loads(r.stdout)["digital"][0]["on"] is True, r
