# tavlo-scpid over raw sockets: framing, limits, slow and misbehaving clients,
# signals, socket activation.
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import SERVER, Server, ask, read_line, wait_for


def test_pipelined_commands_on_one_line(server):
    s = server.connect()
    s.sendall(b"BOGUS\n")
    assert ask(s, "*CLS;*ESR?") == "0"
    assert ask(s, "*ESR?;SYST:ERR?;*IDN?") == '0;0,"No error";TAVLO,4711001,0,1.05'


def test_command_split_byte_by_byte(server):
    s = server.connect()
    for b in b"SYST:SLOT?;*OPC?\r\n":
        s.sendall(bytes([b]))
        time.sleep(0.002)
    assert read_line(s) == "5;1"


def test_hundred_lines_in_one_segment(server):
    s = server.connect()
    s.sendall(b"".join(b"SYST:SLOT %d;SLOT?\n" % (i % 256) for i in range(100)))
    assert [read_line(s) for _ in range(100)] == [str(i % 256) for i in range(100)]


def test_over_long_line_is_discarded_to_its_end(server):
    s = server.connect()
    s.sendall(b"*IDN?;" + b"X" * (64 * 1024 + 10))
    s.sendall(b"more of the same line\n*OPC?\n")
    assert read_line(s) == "1"
    assert ask(s, "SYST:ERR?") == '-223,"Too much data;line longer than 64 KiB, discarded"'
    # A line of exactly 64 KiB is still taken.
    line = b"SYST:SLOT?" + b" " * (64 * 1024 - 10)
    s.sendall(line + b"\n")
    assert read_line(s) == "5"


def test_failed_query_sends_no_reply_but_earlier_ones(start_server):
    srv = start_server(korvan_port="sim:slot=5,fail=cmd:0x09")
    s = srv.connect()
    assert ask(s, "*OPC?;ANAL:VOLT? (@1);*OPC?") == "1"
    err = ask(s, "SYST:ERR?")
    assert err.startswith('3,"TAVLO_GetAnalogVolt failed with status 3: KORVAN_Receive: no acknowledge'), err
    assert err.endswith('(I/O: simulated fault (fail=cmd:0x09))"'), err
    assert ask(s, "*ESR?") == "8"  # device-dependent error


def test_rst_tries_every_output_and_names_every_failed_call(start_server):
    # Every transfer of the power state command fails: both power outputs; the others still go off.
    srv = start_server(korvan_port="sim:slot=5,power=2,fail=cmd:0x36")
    s = srv.connect()
    s.sendall(b"ANAL:STAT ON,(@1);:ROUT:CLOS (@2)\n")
    s.sendall(b"*RST\n")  # fails: the rest of its line would be dropped
    err = ask(s, "SYST:ERR?")
    assert err.startswith('3,"2 calls failed turning off: power 1: TAVLO_SetPowerState failed with status 3: '), err
    assert "; power 2: TAVLO_SetPowerState failed with status 3: " in err
    assert ask(s, "ANAL:STAT? (@1);:ROUT:CLOS? (@2)") == "0;0"


def test_errors_are_logged_with_the_client(start_server):
    srv = start_server(korvan_port="sim:slot=5")
    s = srv.connect()
    client = "127.0.0.1:%d" % s.getsockname()[1]
    s.sendall(b"BOGUS\nANAL:VOLT 12,(@1)\nSYST:SLOT 9;*IDN?\n")
    assert ask(s, "SYST:ERR:COUN?") == "3"
    # One line per error, as it enters the connection's queue: the client, the code and the text.
    def logged():
        return [line for line in srv.stderr().splitlines() if ": error " in line]

    assert wait_for(lambda: len(logged()) >= 3)
    lines = logged()
    assert lines[0] == f'tavlo-scpid: client {client}: error -113,"Undefined header;BOGUS"'
    assert lines[1].startswith(f'tavlo-scpid: client {client}: error -222,"Data out of range;'), lines
    assert lines[2].startswith(f'tavlo-scpid: client {client}: error 3,"TAVLO_Prod_ID failed with status 3'), lines
    assert len(lines) == 3
    # The queue itself is untouched by the log.
    assert ask(s, "SYST:ERR?") == '-113,"Undefined header;BOGUS"'


def test_start_line_names_the_port(start_server):
    srv = start_server(korvan_port="sim:slot=5")
    assert "slot 5, simulated private bus (this program's own)" in srv.stderr().splitlines()[0]
    # Served once, so the stop finds the signal handler in place (it comes after the start line).
    assert ask(srv.connect(), "*OPC?") == "1"


def test_each_connection_has_its_own_state(server):
    a, b = server.connect(), server.connect()
    a.sendall(b"BOGUS\n")
    assert ask(a, "SYST:SLOT 9;SLOT?") == "9"
    assert ask(b, "SYST:SLOT?;:SYST:ERR:COUN?") == "5;0"
    assert ask(a, "SYST:ERR:COUN?") == "1"
    # Slot 9 is empty on this bus: a's board calls fail there, b's work.
    a.sendall(b"*IDN?\n")
    assert ask(b, "*IDN?") == "TAVLO,4711001,0,1.05"
    assert ask(a, "SYST:ERR?") == '-113,"Undefined header;BOGUS"'
    assert ask(a, "SYST:ERR?").startswith('3,"TAVLO_Prod_ID failed with status 3')


def test_client_that_never_reads(server):
    # A small receive window (set before connecting), so the replies pile up
    # in the server rather than in this side's kernel.
    hog = socket.socket()
    hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    hog.connect(("127.0.0.1", server.port))
    other = server.connect()
    line = b"SYST:ERR?;" * 6000 + b"SYST:ERR?\n"  # 78 kB of replies per line
    closed = False
    hog.settimeout(5)
    for _ in range(400):
        try:
            hog.sendall(line)
        except (BrokenPipeError, ConnectionResetError):
            closed = True
            break
        # The others are served all along.
        assert ask(other, "*OPC?") == "1"
        if "more than 1 MiB of unread replies" in peek_log(server):
            closed = True
            break
    assert closed
    assert ask(other, "*IDN?") == "TAVLO,4711001,0,1.05"
    server.stop()
    assert "closed: more than 1 MiB of unread replies" in server.stderr()


def peek_log(server):
    return server.stderr()


def test_slow_client_does_not_delay_others(server):
    slow = server.connect()
    slow.sendall(b"*IDN")  # and nothing more for a while
    fast = server.connect()
    t = time.monotonic()
    for _ in range(20):
        assert ask(fast, "*OPC?") == "1"
    assert time.monotonic() - t < 2
    slow.sendall(b"?\n")
    assert read_line(slow) == "TAVLO,4711001,0,1.05"


def test_client_killed_mid_line(server):
    code = (
        "import socket,sys,os,signal;s=socket.create_connection(('127.0.0.1',%d));"
        "s.sendall(b'ANAL:VOLT 5,(@1');os.kill(os.getpid(),signal.SIGKILL)" % server.port
    )
    subprocess.run(["/usr/bin/python3", "-c", code])
    s = server.connect()
    assert ask(s, "ANAL:VOLT? (@1)") == "0.00"  # the half line never ran
    assert wait_for(lambda: peek_log(server).count("closed") >= 1)


def test_too_many_clients(start_server):
    srv = start_server("--max-clients", "2")
    a, b = srv.connect(), srv.connect()
    assert ask(a, "*OPC?") == "1" and ask(b, "*OPC?") == "1"
    c = srv.connect()
    c.settimeout(5)
    data = b""
    while True:
        chunk = c.recv(100)
        if not chunk:
            break
        data += chunk
    assert data == b'-310,"System error; too many clients"\n'
    a.close()
    assert wait_for(lambda: "closed" in peek_log(srv))
    d = srv.connect()
    assert ask(d, "*OPC?") == "1"
    assert "refused: too many clients (2)" in peek_log(srv)


def test_read_only(start_server):
    srv = start_server("--read-only")
    s = srv.connect()
    for cmd in ["ANAL:VOLT 1,(@1)", "POW:STAT ON,(@1)", "ROUT:CLOS (@1)", "*RST", "ANAL:VOLT:LIM:UPP 5,(@1)"]:
        s.sendall(cmd.encode() + b"\n")
        assert ask(s, "SYST:ERR?") == '-203,"Command protected;the server is read-only"', cmd
    assert ask(s, "*ESR?") == "16"
    assert ask(s, "ANAL:VOLT? (@1);:ROUT:CLOS? (@1);:SYST:SLOT 6;SLOT?") == "0.00;0;6"


def test_sigterm_with_clients_connected(server):
    clients = [server.connect() for _ in range(3)]
    assert ask(clients[0], "*OPC?") == "1"
    clients[1].sendall(b"*IDN")  # mid-line
    t = time.monotonic()
    assert server.stop(signal.SIGTERM) == 0
    assert time.monotonic() - t < 3
    for c in clients:
        c.settimeout(2)
        assert c.recv(100) == b""
    assert "stopping" in server.stderr()


def test_sigint_and_immediate_restart_on_the_same_port(start_server):
    srv = start_server()
    s = srv.connect()
    assert ask(s, "*OPC?") == "1"
    assert srv.stop(signal.SIGINT) == 0  # the server closes first: its side waits in TIME_WAIT
    again = start_server(argv=[SERVER, "--listen", "127.0.0.1:%d" % srv.port])
    assert again.port == srv.port
    assert ask(again.connect(), "*OPC?") == "1"


@pytest.mark.skipif(not shutil.which("systemd-socket-activate"), reason="systemd-socket-activate not installed")
def test_socket_activation():
    # systemd's own launcher listens and hands the socket over as fd 3 with
    # LISTEN_PID and LISTEN_FDS, as the .socket unit does.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    env = {**os.environ, "KORVAN_PORT": "sim:slot=5"}
    proc = subprocess.Popen(["systemd-socket-activate", "-l", "127.0.0.1:%d" % port, SERVER, "--listen", "127.0.0.1:1"],
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        s = None
        end = time.monotonic() + 5
        while s is None and time.monotonic() < end:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
            except ConnectionRefusedError:
                time.sleep(0.05)
        assert ask(s, "*IDN?") == "TAVLO,4711001,0,1.05"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=5) == 0
        assert "listening on 127.0.0.1:%d" % port in proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_loopback_by_default_and_bad_options():
    out = subprocess.run([SERVER, "--help"], capture_output=True, text=True)
    assert out.returncode == 0 and "default 127.0.0.1:5025" in out.stdout
    for args, text in [
        (["--listen", "nowhere"], "--listen nowhere: expected ADDR:PORT"),
        (["--max-clients", "0"], "--max-clients 0: expected a number 1..10000"),
        (["--max-per-address", "10001"], "--max-per-address 10001: expected a number 1..10000"),
        (["--bogus"], "unknown option --bogus"),
        (["--slot", "300"], "bad slot"),
        (["--port", "sim:slot=5+7"], "boards found in slots 5 and 7; use --slot N to choose one"),
    ]:
        r = subprocess.run([SERVER, *args], capture_output=True, text=True, env={**os.environ, "KORVAN_PORT": "sim"},
                           timeout=10)
        assert r.returncode == 2 and text in r.stderr, (args, r.stderr)
    r = subprocess.run([SERVER, "--port", "sim:slot=none"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "no board found" in r.stderr


@pytest.mark.skipif(not shutil.which("lxi"), reason="lxi-tools not installed")
def test_lxi_scpi_identity(server):
    r = subprocess.run(["lxi", "scpi", "--address", "127.0.0.1", "--port", str(server.port), "--raw", "*IDN?"],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "TAVLO,4711001,0,1.05"


# UBSan checks a vptr by reading memory through a pipe of its own: without a
# free descriptor it reports every virtual call as invalid.
@pytest.mark.skipif(os.environ.get("TAVLO_SANITIZED") == "1", reason="sanitizers need free descriptors themselves")
def test_out_of_descriptors_keeps_listening(start_server):
    # With 24 descriptors the server runs out long before --max-clients.
    limits = "--max-clients 100 --max-per-address 100"
    srv = start_server(argv=["/bin/sh", "-c", f'ulimit -n 24 && exec "$0" --listen 127.0.0.1:0 {limits}', SERVER])
    clients = [srv.connect() for _ in range(30)]
    assert wait_for(lambda: "accept failed: Too many open files" in srv.stderr())
    for c in clients:
        c.close()
    s = srv.connect()
    assert ask(s, "*OPC?") == "1"


@pytest.mark.skipif(not os.environ.get("TAVLO_SCPID_MAN"), reason="no man page built (help2man missing)")
def test_man_page_from_help():
    text = open(os.environ["TAVLO_SCPID_MAN"]).read()
    assert '.TH TAVLO-SCPID "8"' in text
    assert "tavlo-scpid \\- serve the TAVLO board as a SCPI network instrument" in text
    for option in ["listen", "port", "slot", "read\\-only", "max\\-clients"]:
        assert "\\-\\-" + option in text, option
    assert "default 127.0.0.1:5025, loopback" in text
    # As man shows it: the examples a command a line, and the guides where the package puts them.
    shown = subprocess.run(["man", "-l", os.environ["TAVLO_SCPID_MAN"]], capture_output=True, text=True, check=True,
                           env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="0")).stdout
    lines = [re.sub(".\b", "", line).strip() for line in shown.splitlines()]  # without overstrike
    examples = lines[lines.index("EXAMPLES") + 1:lines.index("SEE ALSO")]
    assert [line for line in examples if line] == [
        "tavlo-scpid --port /dev/i2c-1 --slot 5",
        "lxi scpi --address 127.0.0.1 --raw '*IDN?'",
        "systemctl enable --now tavlo-scpid.socket",
    ]
    see_also = " ".join(lines[lines.index("SEE ALSO"):])
    for path in ("/usr/share/doc/tavlo-scpid/scpi.md", "/usr/share/doc/tavlo-scpid/web.md",
                 "/usr/share/tavlo/schema/tavlo-scpid-board.schema.json"):
        assert path in see_also, path


def test_ipv6_loopback():
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    proc = subprocess.Popen([SERVER, "--listen", "[::1]:0"], stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "KORVAN_PORT": "sim:slot=5"})
    try:
        line = proc.stderr.readline()
        if "cannot listen" in line:
            pytest.skip("no IPv6 loopback here: " + line)
        port = int(line.split("listening on [::1]:")[1].split(",")[0])
        s = socket.create_connection(("::1", port), timeout=5)
        assert ask(s, "*IDN?") == "TAVLO,4711001,0,1.05"
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=5) == 0
