# tavlo-scpid over VXI-11 with the lab's own clients: pyvisa with pyvisa-py (TCPIP::host::INSTR), lxi scpi,
# rpcinfo; run by in_portmap_namespace.sh, so port 111 is a private rpcbind's.
import json
import os
import re
import http.client
import signal
import subprocess
import time

import pytest
from scpid import SERVER, Server, wait_for

pyvisa = pytest.importorskip("pyvisa")

IDN = "TAVLO,4711001,0,1.05"


@pytest.fixture
def rm():
    r = pyvisa.ResourceManager("@py")
    yield r
    r.close()


def open_instr(rm, resource="TCPIP::127.0.0.1::INSTR"):
    return rm.open_resource(resource, read_termination="\n", timeout=3000)


@pytest.mark.parametrize("resource", ["TCPIP::127.0.0.1::INSTR", "TCPIP::127.0.0.1::inst0::INSTR",
                                      "TCPIP0::127.0.0.1::inst0::INSTR"])
def test_query(server, rm, resource):
    inst = open_instr(rm, resource)
    assert inst.query("*IDN?") == IDN
    inst.write("ANAL:VOLT 1.25,(@2)")
    inst.write("ANAL:VOLT? (@2)")
    assert inst.read() == "1.25"
    assert inst.query("SYST:ERR?") == '0,"No error"'
    inst.close()


def test_other_device_name_is_refused(server, rm):
    with pytest.raises(Exception, match="error creating link: 3"):
        rm.open_resource("TCPIP::127.0.0.1::gpib0,5::INSTR")


def test_reply_longer_than_request_size_read_in_pieces(server, rm):
    inst = rm.open_resource("TCPIP::127.0.0.1::INSTR", timeout=3000)
    inst.chunk_size = 4  # each device_read asks for 4 bytes
    inst.write("*IDN?")
    assert inst.read_raw() == (IDN + "\n").encode()
    inst.close()
    # One link opened and closed, however many reads (the close is logged as the server sees it).
    assert wait_for(lambda: server.stderr().count("VXI-11 link") >= 2), server.stderr()
    assert server.stderr().count("VXI-11 link") == 2
    assert "closed" in server.stderr().splitlines()[-1]


def test_read_stb_clear_trigger(server, rm):
    inst = open_instr(rm)
    assert inst.read_stb() == 0
    inst.write("*SRE 20")
    inst.write("BOGUS")
    assert inst.read_stb() == 0x04 | 0x40
    inst.write("*IDN?")
    assert inst.read_stb() == 0x04 | 0x10 | 0x40
    inst.clear()
    assert inst.read_stb() == 0
    with pytest.raises(pyvisa.errors.VisaIOError):
        inst.read()  # the reply went with the clear
    # *TRG has nothing to trigger: accepted, no effect, no error.
    inst.assert_trigger()
    assert inst.query("SYST:ERR?") == '0,"No error"'
    inst.close()


def test_lock_excl_keeps_other_sessions_out_until_released(server, rm):
    a, b = open_instr(rm), open_instr(rm)
    a.lock_excl()
    # pyvisa-py sends its writes without the waitlock flag: refused at once (error 11), not after a wait.
    started = time.monotonic()
    with pytest.raises(pyvisa.errors.VisaIOError):
        b.write("ANAL:VOLT 2,(@1)")
    assert time.monotonic() - started < 2
    a.write("ANAL:VOLT 3,(@1)")
    assert a.query("ANAL:VOLT? (@1)") == "3.00"
    # A raw SCPI client: its setting refused, its query answered.
    with server.connect() as s:
        s.sendall(b"ANAL:VOLT 4,(@1)\nANAL:VOLT? (@1);:SYST:ERR?\n")
        reply = b""
        while not reply.endswith(b"\n"):
            reply += s.recv(4096)
    assert reply.decode() == '3.00;-203,"Command protected;the board is locked by the VXI-11 client at 127.0.0.1"\n'
    a.unlock()
    b.write("ANAL:VOLT 2,(@1)")
    assert b.query("ANAL:VOLT? (@1)") == "2.00"
    # The lock also ends when its holder goes away.
    a.lock_excl()
    with pytest.raises(pyvisa.errors.VisaIOError):
        b.write("ANAL:VOLT 5,(@1)")
    a.close()
    b.write("ANAL:VOLT 5,(@1)")
    assert b.query("ANAL:VOLT? (@1)") == "5.00"
    b.close()


def raw_lines(server, text):
    """Sends text (lines) on a new raw connection and returns its replies up to the last line's."""
    with server.connect() as s:
        s.sendall(text.encode())
        reply = b""
        while reply.count(b"\n") < sum("?" in line for line in text.splitlines()):
            reply += s.recv(4096)
    return reply.decode()


def test_switching_off_is_never_refused_for_the_lock(server, rm):
    locked = '-203,"Command protected;the board is locked by the VXI-11 client at 127.0.0.1"'
    holder = open_instr(rm)
    holder.write("POW:STAT ON,(@1:2);:ANAL:STAT ON,(@1)")
    holder.lock_excl()
    # Another client may not switch on or clear a trip, but may switch off and put the board in the safe state.
    assert raw_lines(server, "POW:STAT ON,(@3)\nSYST:ERR?\nOUTP:PROT:CLE\nSYST:ERR?\n") == \
        f"{locked}\n{locked}\n"
    assert raw_lines(server, "POW:STAT OFF,(@1);STAT? (@1:3);:SYST:ERR?\n") == '0,1,0;0,"No error"\n'
    assert raw_lines(server, "*RST;:POW:STAT? (@1:2);:ANAL:STAT? (@1);:SYST:ERR?\n") == '0,0;0;0,"No error"\n'
    assert holder.query("POW:STAT? (@1:3)") == "0,0,0"
    holder.unlock()
    holder.close()


def test_web_set_refused_while_locked(start_server, rm):
    s = start_server("--http", "127.0.0.1:0", "--http-write")
    assert wait_for_line(s, r"web page on http://127\.0\.0\.1:(\d+)/")
    port = int(re.search(r"web page on http://127\.0\.0\.1:(\d+)/", s.stderr()).group(1))

    def request(method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        out = r.status, r.read().decode()
        conn.close()
        return out

    token = re.search(r'<meta name="tavlo-token" content="([0-9a-f]*)">', request("GET", "/")[1]).group(1)
    headers = {"Content-Type": "application/json", "X-Tavlo-Token": token, "Origin": f"http://127.0.0.1:{port}"}
    body = json.dumps({"kind": "analog", "channel": 1, "name": "volt", "value": 2})
    inst = open_instr(rm)
    inst.write("POW:STAT ON,(@2)")
    inst.lock_excl()
    status, text = request("POST", "/api/set", body, headers)
    assert status == 409
    assert json.loads(text) == {"error": {"message": "the board is locked by the VXI-11 client at 127.0.0.1"}}
    assert inst.query("ANAL:VOLT? (@1)") == "0.00"
    # The page's off goes through the lock; its on does not.
    off = json.dumps({"kind": "power", "channel": 2, "name": "on", "value": False})
    status, text = request("POST", "/api/set", off, headers)
    assert status == 200, text
    assert inst.query("POW:STAT? (@2)") == "0"
    on = json.dumps({"kind": "power", "channel": 2, "name": "on", "value": True})
    assert request("POST", "/api/set", on, headers)[0] == 409
    assert request("POST", "/api/protection/clear", "{}", headers)[0] == 409
    # The protection's settings from the page are the lock holder's too.
    for path, setting in [("/api/protection/watchdog", {"on": True}), ("/api/protection/watchdog/delay", {"delay_s": 5}),
                          ("/api/protection/temperature", {"temperature_limit_c": 60})]:
        status, text = request("POST", path, json.dumps(setting), headers)
        assert (status, json.loads(text)) == (409, {"error": {
            "message": "the board is locked by the VXI-11 client at 127.0.0.1"}}), path
    assert inst.query("OUTP:PROT:WDOG?;WDOG:DEL?;:OUTP:PROT:TEMP?") == "0;60;OFF"
    inst.unlock()
    status, text = request("POST", "/api/set", body, headers)
    assert status == 200, text
    assert inst.query("ANAL:VOLT? (@1)") == "2.00"
    inst.close()


@pytest.mark.parametrize("path,setup,query,after", [
    # "All outputs off" goes through another client's lock, as every switching off does.
    ("/api/off", ["POW:STAT ON,(@1:2);:ANAL:STAT ON,(@3)"], "POW:STAT? (@1:2);:ANAL:STAT? (@3)", "0,0;0"),
    # "Abort sequence" too, as ABORt does: the list ends and the voltage from before it is back.
    ("/api/sequence/abort", ["ANAL:VOLT 1,(@2)", "ANAL:LIST:VOLT 2,3,(@2)", "LIST:STEP ONCE;:TRIG:SOUR BUS", "INIT",
                             "*TRG"], "ANAL:VOLT? (@2);:STAT:OPER:COND?", "1.00;0"),
])
def test_web_switching_off_allowed_while_locked(start_server, rm, path, setup, query, after):
    s = start_server("--http", "127.0.0.1:0", "--http-write")
    assert wait_for_line(s, r"web page on http://127\.0\.0\.1:(\d+)/")
    port = int(re.search(r"web page on http://127\.0\.0\.1:(\d+)/", s.stderr()).group(1))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/")
    token = re.search(r'<meta name="tavlo-token" content="([0-9a-f]*)">', conn.getresponse().read().decode()).group(1)
    inst = open_instr(rm)
    for line in setup:
        inst.write(line)
    inst.lock_excl()
    conn.request("POST", path, "{}", {"Content-Type": "application/json", "X-Tavlo-Token": token,
                                      "Origin": f"http://127.0.0.1:{port}"})
    r = conn.getresponse()
    assert r.status == 200, r.read()
    r.read()
    conn.close()
    assert inst.query(query) == after
    inst.unlock()
    inst.close()


def wait_for_line(server, pattern, timeout=5):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if re.search(pattern, server.stderr()):
            return True
        time.sleep(0.02)
    return False


def test_lxi_scpi_without_raw(server):
    out = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", "*IDN?"], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == IDN


def rpcinfo_rows():
    out = subprocess.run(["rpcinfo", "-p"], capture_output=True, text=True, timeout=10, check=True).stdout
    return [line.split() for line in out.splitlines()[1:]]


def test_rpcinfo_lists_the_core_channel_while_running(start_server):
    s = start_server()
    assert ["395183", "1", "tcp", str(s.core_port)] in rpcinfo_rows()
    assert s.stop() == 0
    assert not [row for row in rpcinfo_rows() if row[0] == "395183"]
    assert "VXI-11 registration with the portmapper removed" in s.stderr()


def test_no_vxi11_registers_nothing(start_server, server_class):
    s = Server(("--no-vxi11",))
    try:
        assert not [row for row in rpcinfo_rows() if row[0] == "395183"]
        with s.connect() as c:
            c.sendall(b"*IDN?\n")
            assert c.recv(100) == (IDN + "\n").encode()
    finally:
        assert s.stop() == 0
    assert "VXI-11" not in s.stderr()


def test_without_portmapper_serves_on(server_class):
    # A namespace without rpcbind inside this one: the server says so once and goes on.
    script = f"mount -t tmpfs tmpfs /run && ip link set lo up && exec {SERVER} --listen 127.0.0.1:0"
    s = Server(argv=["unshare", "--net", "--mount", "sh", "-c", script])
    # Its line comes after the start line: wait for it (a sanitizer build on a busy machine starts slowly).
    assert wait_for(lambda: "portmapper" in s.stderr()), s.stderr()
    assert s.proc.poll() is None, s.stderr()
    assert s.stop() == 0
    lines = [line for line in s.stderr().splitlines() if "portmapper" in line]
    assert lines == [NO_PORTMAPPER]


NO_PORTMAPPER = ("tavlo-scpid: no portmapper took the VXI-11 registration (rpcbind is not running): trying again "
                 "every 5 s; until then VXI-11 clients that ask port 111 will not find this server, while raw SCPI "
                 "and the core channel's own port answer")
RPCBIND = "/usr/sbin/rpcbind"


def lxi_idn(prefix=()):
    out = subprocess.run([*prefix, "lxi", "scpi", "-a", "127.0.0.1", "*IDN?"], capture_output=True, text=True,
                         timeout=20)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_stale_registration_of_a_crashed_server_is_replaced(start_server, rm):
    crashed = start_server()
    crashed.expected_status = -signal.SIGKILL
    assert crashed.stop(signal.SIGKILL) == -signal.SIGKILL
    # SIGKILL leaves its entry behind, naming a port nobody serves.
    assert ["395183", "1", "tcp", str(crashed.core_port)] in rpcinfo_rows()
    s = start_server()
    assert [row for row in rpcinfo_rows() if row[0] == "395183"] == [["395183", "1", "tcp", str(s.core_port)]]
    assert (f"VXI-11 registered with the portmapper (program 395183 version 1, tcp port {s.core_port}); it replaces "
            f"the entry for tcp port {crashed.core_port} that was there") in s.stderr()
    assert lxi_idn() == IDN
    inst = open_instr(rm)
    assert inst.query("*IDN?") == IDN
    inst.close()


def test_exit_removes_only_its_own_entry(start_server):
    first = start_server()
    second = start_server()
    assert [row for row in rpcinfo_rows() if row[0] == "395183"] == [["395183", "1", "tcp", str(second.core_port)]]
    # The first notices at its next look (every 5 s) and says so once.
    taken = (f"VXI-11: the portmapper now names tcp port {second.core_port} for program 395183 (a server started "
             "since?): left to it, registered again once it is gone")
    assert wait_for(lambda: taken in first.stderr(), timeout=8), first.stderr()
    assert first.stop() == 0
    assert first.stderr().count("portmapper") == 2
    assert "registration with the portmapper removed" not in first.stderr()
    assert [row for row in rpcinfo_rows() if row[0] == "395183"] == [["395183", "1", "tcp", str(second.core_port)]]
    assert lxi_idn() == IDN
    assert second.stop() == 0
    assert "VXI-11 registration with the portmapper removed" in second.stderr()
    assert not [row for row in rpcinfo_rows() if row[0] == "395183"]


def test_registers_once_rpcbind_starts_and_again_after_it_lost_the_entry(server_class):
    # A namespace of the server's own without rpcbind; rpcbind started there later (nsenter into the server's
    # namespaces), as a boot that brings rpcbind up after tavlo-scpid would.
    script = f"mount -t tmpfs tmpfs /run && ip link set lo up && exec {SERVER} --listen 127.0.0.1:0"
    s = Server(argv=["unshare", "--net", "--mount", "sh", "-c", script])
    inside = ["nsenter", "-t", str(s.proc.pid), "-n", "-m"]
    rpcbind = None
    try:
        assert wait_for(lambda: "portmapper" in s.stderr()), s.stderr()
        time.sleep(6)  # a retry or more without rpcbind: still the one line
        assert [line for line in s.stderr().splitlines() if "portmapper" in line] == [NO_PORTMAPPER]
        started = time.monotonic()
        rpcbind = subprocess.Popen([*inside, RPCBIND, "-f"])
        registered = "VXI-11 registered with the portmapper (program 395183 version 1, tcp port "
        assert wait_for(lambda: registered in s.stderr(), timeout=8), s.stderr()
        assert time.monotonic() - started < 6.5
        assert lxi_idn(inside) == IDN
        # rpcbind restarted without its saved state (no -w): the entry is made again within the period.
        rpcbind.terminate()
        rpcbind.wait(timeout=10)
        rpcbind = subprocess.Popen([*inside, RPCBIND, "-f"])
        again = "VXI-11 registered with the portmapper again (program 395183 version 1, tcp port "
        assert wait_for(lambda: again in s.stderr(), timeout=8), s.stderr()
        assert lxi_idn(inside) == IDN
        assert s.proc.poll() is None
        assert s.stop() == 0
        assert "VXI-11 registration with the portmapper removed" in s.stderr()
    finally:
        if s.proc.poll() is None:
            s.proc.kill()
        if rpcbind:
            rpcbind.terminate()
            rpcbind.wait(timeout=10)


@pytest.mark.skipif(not os.environ.get("TAVLO_CLI"), reason="TAVLO_CLI names no tavlo program")
def test_a_change_over_vxi11_shows_in_the_journal_with_its_link(start_server, rm, tmp_path):
    srv = start_server("--state-dir", str(tmp_path))
    inst = open_instr(rm)
    inst.lock_excl()
    inst.write("POW:VOLT 7.5,(@2)")
    assert inst.query("SYST:ERR?") == '0,"No error"'
    inst.unlock()
    inst.close()
    assert srv.stop() == 0
    r = subprocess.run([os.environ["TAVLO_CLI"], "journal", "--json", "--state-dir", str(tmp_path)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r
    es = json.loads(r.stdout)["entries"]
    lock, change, unlock = [e for e in es if e["event"] in ("lock", "change", "unlock")]
    assert (lock["event"], unlock["event"]) == ("lock", "unlock")
    assert (change["kind"], change["channel"], change["quantity"], change["after"]) == ("power", 2, "volt", 7.5)
    assert change["who"]["front_end"] == "vxi11" and change["who"]["client"].startswith("127.0.0.1")
    assert change["who"]["link"] is not None and change["who"]["link"] == lock["who"]["link"]


def test_list_stepped_by_device_trigger(server, rm):
    """A list over VXI-11: pyvisa's assert_trigger is device_trigger, *OPC? answers at the list's end."""
    inst = open_instr(rm)
    inst.timeout = 10000
    inst.write("ANAL:LIST:VOLT 1,2,3,(@2);:ANAL:LIST:STAT 1,1,0,(@2)")
    inst.write("LIST:DWEL 0.01;STEP ONCE;:TRIG:SOUR BUS")
    inst.write("INIT")
    assert inst.query("STAT:OPER:COND?") == "40"
    for _ in range(3):
        inst.assert_trigger()
    assert inst.query("*OPC?") == "1"
    assert inst.query("ANAL:VOLT? (@2);STAT? (@2)") == "3.00;0"
    assert inst.query("SYST:ERR?") == '0,"No error"'
    inst.close()
