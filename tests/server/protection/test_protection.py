# The server's output protection over raw SCPI and pyvisa: the watchdog, the over-temperature level, latched
# trips, the QUEStionable register, and the board as another process (tavlo get) finds it afterwards.
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import ask, read_line, wait_for

TAVLO = os.environ.get("TAVLO_CLI")
needs_cli = pytest.mark.skipif(not TAVLO, reason="TAVLO_CLI names no tavlo program")
_count = [0]

TRIP_WDOG_1S = ('100,"protection tripped, WDOG: no command from any client for 1 s; safe state: slot 5: '
                '20 outputs off"')
REFUSED = '101,"output protection tripped (WDOG): nothing is switched on until OUTPut:PROTection:CLEar"'


@pytest.fixture
def bus():
    """A shared simulated bus of this test alone (KORVAN_PORT text), removed at the end."""
    _count[0] += 1
    name = f"t{os.getpid()}-prot-{_count[0]}"
    yield f"sim:shared={name},slot=5"
    # The bus, and the note of its claim a killed server leaves.
    for path in (f"/dev/shm/korvan-sim-{os.geteuid()}-{name}", f"/dev/shm/korvan-sim-claimed-{name}"):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def tavlo(port, *args):
    env = {k: v for k, v in os.environ.items() if k != "TAVLO_SLOT"}
    env["KORVAN_PORT"] = port
    return subprocess.run([TAVLO, *args], capture_output=True, text=True, env=env, timeout=30)


def states(port):
    """Every output's on state as another process reads the board: {"power": [..], "analog": [..], ...}. While a
    server runs it owns the bus: see served_states."""
    r = tavlo(port, "--json", "get")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    return {kind: [c["on"] for c in doc[kind]] for kind in ("analog", "power", "digital")}


def served_states(srv):
    """Every output's on state as another client of the running server reads the board, in states' shape."""
    with srv.connect() as c:
        reply = ask(c, "ANAL:STAT?;:POW:STAT?;:ROUT:CLOS?")
    return {kind: [v == "1" for v in part.split(",")] for kind, part in zip(("analog", "power", "digital"),
                                                                            reply.split(";"))}


SWITCH_ON = "ANAL:STAT ON,(@1:8);:POW:STAT ON,(@1:4);:ROUT:CLOS (@1:8)"
ALL_OFF = {"analog": [False] * 8, "power": [False] * 4, "digital": [False] * 8}
ALL_ON = {"analog": [True] * 8, "power": [True] * 4, "digital": [True] * 8}


@needs_cli
def test_watchdog_trips_latches_refuses_and_clears(start_server, bus):
    srv = start_server(korvan_port=bus)
    s, other = srv.connect(), srv.connect()
    assert ask(s, "OUTP:PROT:WDOG?;WDOG:DEL?;:OUTP:PROT:TEMP?;TRIP?;CAUS?;:STAT:QUES:ENAB?") == "0;60;OFF;0;NONE;528"
    assert ask(s, f"POW:VOLT 12,(@1);{SWITCH_ON};:OUTP:PROT:WDOG:DEL 1;:OUTP:PROT:WDOG ON;WDOG?") == "1"
    assert served_states(srv) == ALL_ON
    # Silence: a second later every output is off for everyone, the setpoints stay.
    time.sleep(1.5)
    assert served_states(srv) == ALL_OFF
    assert ask(s, "POW:VOLT? (@1)") == "12.00"
    assert ask(s, "*STB?") == "12"  # error queue (4) and QUEStionable summary (8)
    assert ask(s, "OUTP:PROT:TRIP?;CAUS?") == "1;WDOG"
    assert ask(s, "STAT:QUES:COND?;:STAT:QUES?;:STAT:QUES?;:STAT:QUES:COND?") == "512;512;0;512"
    assert ask(s, "SYST:ERR?") == TRIP_WDOG_1S
    assert ask(s, "SYST:ERR?") == '0,"No error"'
    # Every session open at the trip got the one error.
    assert ask(other, "SYST:ERR:COUN?;:SYST:ERR?") == "1;" + TRIP_WDOG_1S
    # Switching on is refused and changes nothing; setpoints may change; queries answer; *RST does not clear.
    s.sendall(b"POW:STAT ON,(@1)\n")
    s.sendall(b"ROUT:CLOS (@2)\n")
    assert ask(s, "SYST:ERR?") == REFUSED
    assert ask(s, "SYST:ERR?") == REFUSED
    assert ask(s, "*ESR?") == "8"  # device-specific error
    assert ask(s, "POW:VOLT 3,(@1);VOLT? (@1);:POW:STAT OFF,(@1);STAT? (@1)") == "3.00;0"
    assert ask(s, "*RST;:OUTP:PROT:TRIP?") == "1"
    assert served_states(srv) == ALL_OFF
    # Cleared: switching on works, and the watchdog (still on) runs again; this client keeps it alive.
    assert ask(s, "OUTP:PROT:CLE;TRIP?;CAUS?;:POW:STAT ON,(@1);STAT? (@1);:SYST:ERR?") == '0;NONE;1;0,"No error"'
    assert ask(s, "STAT:QUES:COND?") == "0"
    assert "protection: tripped (WDOG: no command from any client for 1 s); safe state: slot 5: 20 outputs off; " \
           "every output off" in srv.stderr()
    assert wait_for(lambda: "protection: trip cleared (was WDOG)" in srv.stderr())


def test_a_client_that_keeps_talking_keeps_it_alive_and_off_stops_it(start_server):
    srv = start_server()
    s = srv.connect()
    ask(s, "POW:STAT ON,(@2);:OUTP:PROT:WDOG:DEL 1;:OUTP:PROT:WDOG 1;*OPC?")
    for _ in range(10):  # 2.5 s of commands 0.25 s apart
        time.sleep(0.25)
        assert ask(s, "OUTP:PROT:TRIP?") == "0"
    assert ask(s, "POW:STAT? (@2)") == "1"
    # Another client's commands count as much as this one's.
    other = srv.connect()
    for _ in range(6):
        time.sleep(0.25)
        other.sendall(b"*CLS\n")
    assert ask(s, "OUTP:PROT:TRIP?") == "0"
    assert ask(s, "OUTP:PROT:WDOG OFF;WDOG?") == "0"
    time.sleep(1.3)
    assert ask(s, "OUTP:PROT:TRIP?;:POW:STAT? (@2)") == "0;1"


@needs_cli
def test_a_killed_client_ends_in_the_safe_state(start_server, bus):
    srv = start_server(korvan_port=bus)
    watcher = srv.connect()
    assert ask(watcher, "*SRE 8;*SRE?") == "8"
    client = subprocess.Popen([sys.executable, "-c", f"""
import socket, sys, time
s = socket.create_connection(("127.0.0.1", {srv.port}))
s.sendall(b"{SWITCH_ON};:OUTP:PROT:WDOG:DEL 1;:OUTP:PROT:WDOG ON;*OPC?\\n")
s.recv(10)
print("ready", flush=True)
time.sleep(60)
"""], stdout=subprocess.PIPE, text=True)
    assert client.stdout.readline() == "ready\n"
    assert served_states(srv) == ALL_ON
    client.send_signal(signal.SIGKILL)
    client.wait()
    # The watcher stays silent too: nobody talks, so the delay ends.
    assert wait_for(lambda: "protection: tripped" in srv.stderr(), 5)
    assert served_states(srv) == ALL_OFF
    # The watcher's session: the error, STB bits 2 and 3 with the service request (64).
    assert ask(watcher, "*STB?") == "76"
    assert ask(watcher, "SYST:ERR?") == TRIP_WDOG_1S


@needs_cli
def test_over_temperature_trips_on_a_hot_card_and_stays_clear_below_the_level(start_server, bus):
    # The card is hot from the start: while the server runs the bus is its own, `tavlo sim set` is refused.
    srv = start_server(korvan_port=bus + ",temp=90")
    s = srv.connect()
    assert ask(s, "OUTP:PROT:TEMP 95;TEMP?;:POW:STAT ON,(@1:2);:MEAS:TEMP?") == "95.00;90.00"
    time.sleep(0.7)  # read several times at 90 C, below 95 C: no trip
    assert ask(s, "OUTP:PROT:TRIP?") == "0"
    r = tavlo(bus, "sim", "set", "temp=40")
    assert r.returncode == 1 and f"is owned by tavlo-scpid (pid {srv.proc.pid}): not changed" in r.stderr, r
    s.sendall(b"OUTP:PROT:TEMP 60\n")
    assert wait_for(lambda: "protection: tripped" in srv.stderr(), 3)
    assert ask(s, "OUTP:PROT:TRIP?;CAUS?;:STAT:QUES:COND?;:STAT:QUES?") == "1;TEMP;16;16"
    assert ask(s, "SYST:ERR?") == ('100,"protection tripped, TEMP: board at 90.00 C, above 60.00 C; safe state: '
                                   'slot 5: 20 outputs off"')
    assert served_states(srv)["power"] == [False] * 4
    # Still hot: a cleared trip latches again at the next reading; below a higher level it stays clear.
    assert ask(s, "OUTP:PROT:CLE;TRIP?") == "0"
    assert wait_for(lambda: ask(s, "OUTP:PROT:TRIP?") == "1", 3)
    assert ask(s, "OUTP:PROT:TEMP 95;:OUTP:PROT:CLE;:POW:STAT ON,(@1);STAT? (@1)") == "1"
    time.sleep(1.2)
    assert ask(s, "OUTP:PROT:TRIP?;:OUTP:PROT:TEMP OFF;TEMP?") == "0;OFF"


@pytest.mark.parametrize(
    "line, error",
    [
        ("OUTP:PROT:WDOG:DEL 0.5", '-222,"Data out of range;0.5 is outside 1..3600"'),
        ("OUTP:PROT:WDOG:DEL 3601", '-222,"Data out of range;3601 is outside 1..3600"'),
        ("OUTP:PROT:WDOG:DEL", '-109,"Missing parameter;one parameter expected"'),
        ("OUTP:PROT:TEMP 126", '-222,"Data out of range;126 is outside 0..125"'),
        ("OUTP:PROT:TEMP -1", '-222,"Data out of range;-1 is outside 0..125"'),
        ("OUTP:PROT:TEMP HOT", "-104,\"Data type error;'HOT' where a number belongs\""),
        ("OUTP:PROT:WDOG MAYBE", "-224,\"Illegal parameter value;'MAYBE': expected ON, OFF, 1 or 0\""),
        ("OUTP:PROT:CLE 1", '-108,"Parameter not allowed;no parameter expected"'),
        ("STAT:QUES:ENAB 40000", '-222,"Data out of range;40000 is outside 0..32767"'),
    ],
)
def test_bad_settings_are_refused_and_change_nothing(server, line, error):
    s = server.connect()
    s.sendall(line.encode() + b"\n")
    assert ask(s, "SYST:ERR?") == error
    assert ask(s, "OUTP:PROT:WDOG?;WDOG:DEL?;:OUTP:PROT:TEMP?;:STAT:QUES:ENAB?") == "0;60;OFF;528"


def test_min_max_def_and_the_enable_register(server):
    s = server.connect()
    assert ask(s, "OUTP:PROT:WDOG:DEL MAX;DEL?;DEL MIN;DEL?;DEL DEF;DEL?;DEL 2.5;DEL?") == "3600;1;60;2.5"
    assert ask(s, "OUTP:PROT:TEMP MAX;TEMP?;TEMP 0;TEMP?;TEMP OFF;TEMP?") == "125.00;0.00;OFF"
    assert ask(s, "STAT:QUES:ENAB 16;ENAB?;:STAT:PRES;:STAT:QUES:ENAB?") == "16;528"
    # Settings are the server's: another connection sees them.
    assert ask(server.connect(), "OUTP:PROT:WDOG:DEL?") == "2.5"


def test_a_board_without_a_temperature_refuses_the_level(start_server):
    srv = start_server(korvan_port="sim:slot=5,na=temp")
    s = srv.connect()
    s.sendall(b"OUTP:PROT:TEMP 60\n")
    assert ask(s, "SYST:ERR?") == '-221,"Settings conflict;the board has no temperature reading"'
    assert ask(s, "OUTP:PROT:TEMP?") == "OFF"


def test_read_only_refuses_protection_settings(start_server):
    srv = start_server("--read-only")
    s = srv.connect()
    s.sendall(b"OUTP:PROT:WDOG ON\n")
    assert ask(s, "SYST:ERR?;:OUTP:PROT:WDOG?") == '-203,"Command protected;the server is read-only";0'


@needs_cli
def test_options_set_them_at_start(start_server, bus):
    srv = start_server("--watchdog", "1", "--max-temperature=70", korvan_port=bus)
    assert wait_for(lambda: "protection: watchdog 1 s, over-temperature above 70 C" in srv.stderr())
    s = srv.connect()
    assert ask(s, "OUTP:PROT:WDOG?;WDOG:DEL?;:OUTP:PROT:TEMP?;:POW:STAT ON,(@3)") == "1;1;70.00"
    s.close()
    assert wait_for(lambda: "protection: tripped (WDOG" in srv.stderr(), 5)
    assert served_states(srv)["power"] == [False] * 4


@pytest.mark.parametrize(
    "args, message",
    [
        (["--watchdog", "0"], "--watchdog 0: expected seconds from 1 to 3600"),
        (["--watchdog=abc"], "--watchdog abc: expected seconds from 1 to 3600"),
        (["--max-temperature", "200"], "--max-temperature 200: expected degrees Celsius from 0 to 125"),
        (["--read-only", "--watchdog", "5"],
         "--read-only sends nothing that changes the board: no --watchdog or --max-temperature"),
    ],
)
def test_bad_options(args, message):
    from conftest import SERVER
    r = subprocess.run([SERVER, "--listen", "127.0.0.1:0", *args], capture_output=True, text=True, timeout=10,
                       env=dict(os.environ, KORVAN_PORT="sim"))
    assert r.returncode == 2
    assert r.stderr.startswith("tavlo-scpid: " + message + "\n"), r.stderr


def test_max_temperature_without_a_reading_stops_the_start():
    from conftest import SERVER
    r = subprocess.run([SERVER, "--listen", "127.0.0.1:0", "--max-temperature", "60"], capture_output=True,
                       text=True, timeout=10, env=dict(os.environ, KORVAN_PORT="sim:na=temp"))
    assert r.returncode == 1
    assert r.stderr == "tavlo-scpid: --max-temperature: the board has no temperature reading\n"


@needs_cli
def test_a_failed_turn_off_is_named_and_the_others_still_go_off(start_server, bus):
    # The server's own adapter fails every transfer of command 0x36 (the power outputs' states); tavlo, without
    # the fault, switches the outputs on beforehand.
    for kind, channels in (("power", "1-4"), ("analog", "1-8"), ("digital", "1-8")):
        assert tavlo(bus, "set", kind, channels, "on=on").returncode == 0
    srv = start_server(korvan_port=bus + ",fail=cmd:0x36")
    s = srv.connect()
    assert ask(s, "OUTP:PROT:WDOG:DEL 1;STAT ON;:OUTP:PROT:WDOG?") == "1"
    assert wait_for(lambda: "protection: tripped" in srv.stderr(), 5)
    err = ask(s, "SYST:ERR?")
    assert err.startswith('100,"protection tripped, WDOG: no command from any client for 1 s; safe state: slot 5: '
                          '16 outputs off, 4 calls failed turning off: power 1: TAVLO_SetPowerState failed with '
                          'status 3'), err
    assert wait_for(lambda: "protection: slot 5: power 4:" in srv.stderr())
    log = srv.stderr()
    for ch in range(1, 5):
        assert f"protection: slot 5: power {ch}: TAVLO_SetPowerState failed with status 3" in log
    assert "every output off" not in log
    # The power outputs are still on at the end: the exit says so. The board as another process finds it once the
    # server has ended (it owns the bus while it runs).
    srv.expected_status = 1
    assert srv.stop() == 1
    assert srv.stderr().endswith("tavlo-scpid: stopped after a failure\n"), srv.stderr()
    assert states(bus) == {"analog": [False] * 8, "power": [True] * 4, "digital": [False] * 8}


ADMIN_WDOG = ('-203,"Command protected;the watchdog was set by the administrator (the command line): a client may '
              'shorten its delay, not switch it off or make it longer than 600 s"')
ADMIN_TEMP = ('-203,"Command protected;the over-temperature level was set by the administrator (the command line): '
              'a client may lower it, not switch it off or raise it above 70.00 C"')


@pytest.mark.parametrize(
    "line, error",
    [
        ("*RST;:OUTP:PROT:WDOG OFF", ADMIN_WDOG),  # the script example of docs/scpi.md
        ("OUTP:PROT:WDOG:DEL 601", ADMIN_WDOG),
        ("OUTP:PROT:WDOG:DEL MAX", ADMIN_WDOG),
        ("OUTP:PROT:WDOG:DEL DEF;:OUTP:PROT:WDOG OFF", ADMIN_WDOG),  # 60 s is tighter; off is not
        ("OUTP:PROT:TEMP OFF", ADMIN_TEMP),
        ("OUTP:PROT:TEMP 71", ADMIN_TEMP),
    ],
)
def test_the_administrators_protection_is_tightened_never_loosened(start_server, line, error):
    srv = start_server("--watchdog", "600", "--max-temperature", "70")
    s = srv.connect()
    s.sendall(line.encode() + b"\n")
    assert ask(s, "SYST:ERR?") == error
    assert ask(s, "OUTP:PROT:WDOG?;:OUTP:PROT:TEMP?") == "1;70.00"
    assert ask(s, "OUTP:PROT:WDOG:DEL?") in ("600", "60")
    # Tighter is always allowed, and back up to the administrator's own.
    assert ask(s, "OUTP:PROT:WDOG:DEL 30;DEL?;:OUTP:PROT:TEMP 50;TEMP?;:SYST:ERR?") == '30;50.00;0,"No error"'
    assert ask(s, "OUTP:PROT:WDOG:DEL 600;DEL?;:OUTP:PROT:TEMP 70;TEMP?;:SYST:ERR?") == '600;70.00;0,"No error"'


@needs_cli
def test_a_slot_without_a_board_stays_out_of_the_safe_state(start_server, bus):
    srv = start_server(korvan_port=bus)
    s = srv.connect()
    for slot in (9, 200, 255):  # a client's writes where no board answers fail, and add nothing
        s.sendall(f"SYST:SLOT {slot};:POW:STAT ON,(@1)\n".encode())
        assert ask(s, "SYST:ERR?") != '0,"No error"'
    assert ask(s, "SYST:SLOT 5;:POW:STAT ON,(@1);:OUTP:PROT:WDOG:DEL 1;STAT ON;:OUTP:PROT:WDOG?") == "1"
    assert wait_for(lambda: "protection: tripped" in srv.stderr(), 5)
    assert ask(s, "SYST:ERR?") == TRIP_WDOG_1S
    assert srv.stop() == 0, srv.stderr()
    assert states(bus)["power"] == [False] * 4
