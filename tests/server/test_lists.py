# Lists and triggers from pyvisa as a supply's user writes them: load, TRIG:SOUR BUS, INIT, *TRG per step, *OPC?;
# the bus trace shows each step's writes in order. A step beyond a limit is refused with nothing written, ABORt
# restores, a trip ends a list in the safe state, and a waiting *OPC? holds up no other client.
import re
import socket
import time

import pytest
from conftest import ask

pyvisa = pytest.importorskip("pyvisa")


@pytest.fixture
def traced(start_server, tmp_path):
    trace = tmp_path / "bus.trace"
    server = start_server(env={"KORVAN_TRACE": str(trace)})
    server.trace = trace
    return server


@pytest.fixture
def inst(traced):
    rm = pyvisa.ResourceManager("@py")
    i = rm.open_resource(f"TCPIP::127.0.0.1::{traced.port}::SOCKET", read_termination="\n",
                         write_termination="\n", timeout=10000)
    yield i
    i.close()
    rm.close()


def writes(server, start=0):
    """The command bytes of the bus's writes after line start of the trace, and the trace's length."""
    lines = server.trace.read_text().splitlines()
    return [re.search(r" write W=\[(\w\w)", line).group(1) for line in lines[start:] if " write W=[" in line], \
        len(lines)


def trace_length(server):
    return len(server.trace.read_text().splitlines())


def test_bus_triggered_list_writes_each_step_in_order(traced, inst):
    inst.write("POW:LIST:VOLT 1,2,3,(@1)")
    inst.write("POW:LIST:STAT 1,1,0,(@1)")
    inst.write("LIST:DWEL 0.01")
    inst.write("LIST:STEP ONCE")
    inst.write("TRIG:SOUR BUS")
    assert inst.query("LIST:POIN?") == "3"
    assert inst.query("POW:LIST:VOLT? (@1)") == "1.00,2.00,3.00"
    start = trace_length(traced)
    inst.write("INIT")
    assert inst.query("STAT:OPER:COND?") == "40"  # running, waiting for a trigger
    for _ in range(3):
        inst.write("*TRG")
    assert inst.query("*OPC?") == "1"
    assert inst.query("STAT:OPER:COND?") == "0"
    assert inst.query("POW:VOLT? (@1);STAT? (@1)") == "3.00;0"
    assert inst.query("SYST:ERR?") == '0,"No error"'
    got, _ = writes(traced, start)
    # Step 1: the voltage, then on; step 2 the same; step 3 off first, then the voltage.
    assert len(got) == 6, got
    volt, on = got[0], got[1]
    assert volt != on
    assert got == [volt, on, volt, on, on, volt]


def test_auto_list_holds_the_last_step_and_opc_waits_without_holding_others(traced, inst):
    inst.write("ANAL:LIST:VOLT 0.5,1,1.5,2,(@3,4)")
    inst.write("ANAL:LIST:STAT 1,(@3)")
    inst.write("ANAL:LIST:STAT 1,1,1,1,(@3)")  # a list loaded again replaces the first
    inst.write("ANAL:LIST:STAT 1,1,1,1,(@4)")
    inst.write("LIST:DWEL 0.1;COUN 2")
    other = traced.connect()
    inst.write("INIT")
    # Running once INIT has run on its own connection (the other's commands could otherwise come first).
    assert inst.query("STAT:OPER:COND?") == "8"
    inst.write("*OPC?")
    # The list takes 0.8 s; another client is answered meanwhile.
    t = time.monotonic()
    assert ask(other, "*IDN?").startswith("TAVLO,")
    assert ask(other, "STAT:OPER:COND?") == "8"
    assert time.monotonic() - t < 0.5
    assert inst.read() == "1"
    other.close()
    assert inst.query("ANAL:VOLT? (@3,4);STAT? (@3,4)") == "2.00,2.00;1,1"
    got, _ = writes(traced)
    assert len(got) == 2 * 4 * 4  # two passes of four steps, two channels, two settings each


def test_step_beyond_a_limit_is_refused_naming_it_with_nothing_written(traced, inst):
    inst.write("ANAL:LIST:VOLT 1,12,3,(@2)")
    start = trace_length(traced)
    inst.write("INIT")
    assert inst.query("SYST:ERR?") == (
        '-222,"Data out of range;step 2: analog channel 2: volt=12.00 V is outside the board\'s limits '
        '-10.00..10.00 V"')
    assert inst.query("STAT:OPER:COND?") == "0"
    assert inst.query("*OPC?") == "1"
    assert writes(traced, start)[0] == []


@pytest.mark.parametrize("commands, error", [
    (["ANAL:LIST:VOLT 1,2,3,(@1)", "ANAL:LIST:STAT 1,1,(@1)"],
     '-222,"Data out of range;lists of different lengths: analog1.volt has 3 points, analog1.on has 2"'),
    (["ANAL:LIST:VOLT 1,2,3,(@1)", "LIST:DWEL 0.1,0.2"],
     '-222,"Data out of range;lists of different lengths: the dwell list has 2 points, the others 3"'),
    (["POW:LIST:VOLT 1,2,(@5)"],
     '-222,"Data out of range;step 1: no power channel 5: the board has power channels 1..4"'),
    (["POW:LIST:VOLT 1,2,(@1)", "POW:LIST:STAT 1,1,(@1)", "LIST:DWEL 0.0005"],
     '-222,"Data out of range;step 1: dwell 0.0005 s is below the 0.001 s its 2 bus writes take"'),
    ([], '-222,"Data out of range;no list loaded"'),
])
def test_refused_at_init(inst, commands, error):
    for c in commands:
        inst.write(c)
    inst.write("INIT")
    assert inst.query("SYST:ERR?") == error
    assert inst.query("SYST:ERR?") == '0,"No error"'


def test_settings_and_their_errors(inst):
    for setting, query, answer in [
        ("LIST:COUN INF", "LIST:COUN?", "9.9E+37"),
        ("LIST:COUN 5", "LIST:COUN?", "5"),
        ("LIST:STEP ONCE", "LIST:STEP?", "ONCE"),
        ("LIST:TERM:LAST OFF", "LIST:TERM:LAST?", "0"),
        ("TRIG:SOUR TIM", "TRIG:SOUR?", "TIM"),
        ("TRIG:TIM 0.25", "TRIG:TIM?", "0.25"),
        ("LIST:DWEL 0.5,0.25", "LIST:DWEL?", "0.5,0.25"),
        ("ROUT:LIST:STAT 1,0,(@2)", "ROUT:LIST:STAT? (@2)", "1,0"),
        ("POW:LIST:CURR 100MA,0.2,(@1)", "POW:LIST:CURR? (@1)", "0.100,0.200"),
        ("STAT:OPER:ENAB 40", "STAT:OPER:ENAB?", "40"),
    ]:
        inst.write(setting)
        assert inst.query(query) == answer, setting
    inst.write("STAT:PRES")
    assert inst.query("STAT:OPER:ENAB?") == "0"
    inst.write("LIST:CLE")
    assert inst.query("LIST:POIN?") == "0"
    for command, error in [
        ("*TRG", '0,"No error"'),  # nothing to trigger: accepted
        ("LIST:STEP SOMETIMES", '-224,"Illegal parameter value;\'SOMETIMES\': expected AUTO or ONCE"'),
        ("ANAL:LIST:VOLT 1,2", '-109,"Missing parameter;the channel list (@...) must come last"'),
        ("LIST:COUN 0", '-222,"Data out of range;0 is outside 1..1000000000"'),
        ("ANAL:LIST:VOLT? (@7)", '-221,"Settings conflict;no analog7.volt list is loaded"'),
    ]:
        inst.write(command)
        assert inst.query("SYST:ERR?") == error, command


def test_abort_restores_and_status_byte_summarises_operation(traced, inst):
    inst.write("POW:VOLT 1.5,(@2)")
    inst.write("POW:LIST:VOLT 5,6,(@2);:POW:LIST:STAT 1,1,(@2)")
    inst.write("LIST:DWEL 0.05;COUN INF")
    inst.write("STAT:OPER:ENAB 8;*SRE 128")
    inst.write("INIT")
    deadline = time.monotonic() + 5
    while inst.query("POW:STAT? (@2)") != "1":
        assert time.monotonic() < deadline
    assert int(inst.query("*STB?")) & 0xC0 == 0xC0  # OPERation summary and the service request
    inst.write("INIT")
    assert inst.query("SYST:ERR?") == '-213,"Init ignored;a list is running"'
    inst.write("*TRG")
    assert inst.query("SYST:ERR?") == '-211,"Trigger ignored;the list waits for no trigger from the bus"'
    inst.write("ABOR")
    assert inst.query("POW:VOLT? (@2);STAT? (@2)") == "1.50;0"
    assert inst.query("STAT:OPER:COND?") == "0"
    assert inst.query("STAT:OPER?") == "8"  # it ran: the event stays until read
    assert inst.query("STAT:OPER?") == "0"
    assert inst.query("*OPC?") == "1"


def test_a_trip_ends_a_list_in_the_safe_state(traced, inst):
    inst.write("POW:LIST:VOLT 5,6,(@1,3);:POW:LIST:STAT 1,1,(@1,3)")
    inst.write("ANAL:LIST:STAT 1,1,(@1)")
    inst.write("LIST:DWEL 0.05;COUN INF;TERM:LAST ON")
    inst.write("OUTP:PROT:WDOG:DEL 1;:OUTP:PROT:WDOG ON")
    inst.write("INIT")
    # The list's own writes do not keep the watchdog alive: silence from every client trips it.
    time.sleep(1.6)
    assert inst.query("OUTP:PROT:TRIP?") == "1"
    assert inst.query("STAT:OPER:COND?") == "0"
    assert inst.query("*OPC?") == "1"
    assert inst.query("POW:STAT?;:ANAL:STAT? (@1)") == "0,0,0,0;0"
    assert "the list ended at a protection trip" in traced.stderr()
    assert inst.query("SYST:ERR?").startswith('100,"protection tripped, WDOG')
    inst.write("OUTP:PROT:WDOG OFF;CLE")
