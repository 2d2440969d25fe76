# tavlo-scpid from pyvisa with the pyvisa-py backend, as a lab's script reaches it.
import time

import pytest

pyvisa = pytest.importorskip("pyvisa")


@pytest.fixture
def inst(server):
    rm = pyvisa.ResourceManager("@py")
    i = rm.open_resource(f"TCPIP0::127.0.0.1::{server.port}::SOCKET", read_termination="\n", write_termination="\n",
                         timeout=5000)
    yield i
    i.close()
    rm.close()


def test_identity(inst):
    assert inst.query("*IDN?") == "TAVLO,4711001,0,1.05"
    assert inst.query("*TST?") == "0"
    assert inst.query("SYSTem:VERSion?") == "1999.0"


@pytest.mark.parametrize(
    "setting, query, expected",
    [
        ("SOURce:ANALog:VOLTage:LEVel 1.234,(@2)", "ANAL:VOLT? (@1:3)", "0.00,1.23,0.00"),
        ("ANAL:VOLT -2500MV,(@1,3)", "ANAL:VOLT? (@1,3)", "-2.50,-2.50"),
        ("ANAL:VOLT:LIM:LOW -5,(@4)", "ANAL:VOLT:LIM:LOW? (@4)", "-5.00"),
        ("ANAL:VOLT:LIM:UPP 7.5 V,(@4)", "ANAL:VOLT:LIM:UPP? (@4)", "7.50"),
        ("ANAL:STAT ON,(@1:2)", "ANAL:STAT? (@1:3)", "1,1,0"),
        ("ANAL:STAT 0.4,(@1)", "ANAL:STAT? (@1)", "0"),
        ("POW:VOLT 12.5,(@1)", "POW:VOLT? (@1)", "12.50"),
        ("POW:VOLT:LIM:LOW 1,(@2)", "POW:VOLT:LIM:LOW? (@2)", "1.00"),
        ("POW:VOLT:LIM:UPP 20,(@2)", "POW:VOLT:LIM:UPP? (@2)", "20.00"),
        ("POW:CURR 250MA,(@3)", "POW:CURR? (@3)", "0.250"),
        ("POW:CURR:LIM 1.5A,(@3)", "POW:CURR:LIM? (@3)", "1.500"),
        ("POW:STAT ON,(@4)", "POW:STAT?", "0,0,0,1"),
        ("ROUT:CLOS (@1,8)", "ROUT:CLOS?", "1,0,0,0,0,0,0,1"),
        ("ROUT:CLOS (@1:3);:ROUT:OPEN (@2)", "ROUT:CLOS? (@1:3)", "1,0,1"),
        ("ANAL:VOLT:LIM:UPP 4,(@5);:ANAL:VOLT MAX,(@5)", "ANAL:VOLT? (@5)", "4.00"),
    ],
)
def test_set_and_read_back(inst, setting, query, expected):
    inst.write(setting)
    assert inst.query(query) == expected
    assert inst.query("SYST:ERR?") == '0,"No error"'


def test_readings(inst):
    assert inst.query("SYST:CAP:ANAL?") == "8,-10.00,10.00"
    assert inst.query("SYST:CAP:POW?") == "4,0.00,30.00,3.000"
    assert inst.query("SYST:CAP:DIG?") == "8"
    five, three = inst.query("MEAS:SUPP?").split(",")
    assert 4.5 < float(five) < 5.5 and 3.0 < float(three) < 3.6
    assert -40 < float(inst.query("MEAS:TEMP?")) < 100
    assert float(inst.query("SYST:UPT?")) >= 0


def test_error_queue_and_esr(inst):
    inst.write("ANAL:VOLT 11,(@1)")
    inst.write("BOGUS")
    inst.write("ANAL:VOLT 1,(@9)")
    assert inst.query("SYST:ERR:COUN?") == "3"
    assert inst.query("*ESR?") == "48"  # command error and execution error
    assert inst.query("*ESR?") == "0"
    assert inst.query("SYST:ERR?") == (
        '-222,"Data out of range;analog channel 1: volt=11.00 V is outside the board\'s limits -10.00..10.00 V"')
    assert inst.query("SYST:ERR:NEXT?") == '-113,"Undefined header;BOGUS"'
    assert inst.query("SYST:ERR?") == '-222,"Data out of range;no analog channel 9: the board has analog channels 1..8"'
    assert inst.query("SYST:ERR?") == '0,"No error"'
    assert inst.query("ANAL:VOLT? (@1)") == "0.00"  # the refused value was never sent


def test_reset(inst):
    inst.write("ANAL:VOLT 3,(@1);STAT ON,(@1,2)")
    inst.write("POW:VOLT 5,(@2);STAT ON,(@2)")
    inst.write("ROUT:CLOS (@3)")
    inst.write("*RST")
    assert inst.query("ANAL:STAT?;:POW:STAT?;:ROUT:CLOS?") == "0,0,0,0,0,0,0,0;0,0,0,0;0,0,0,0,0,0,0,0"
    # Setpoints stay.
    assert inst.query("ANAL:VOLT? (@1);:POW:VOLT? (@2)") == "3.00;5.00"
    assert inst.query("*OPC?") == "1"


def test_watchdog_trip_with_pyvisa(start_server):
    """A lab script's view of the watchdog: silence trips it, the error and the status bits say so, CLEar ends it."""
    import time

    srv = start_server()
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(f"TCPIP::127.0.0.1::{srv.port}::SOCKET", read_termination="\n",
                            write_termination="\n", timeout=5000)
    try:
        inst.write("POW:VOLT 5,(@1);STAT ON,(@1:2);:OUTP:PROT:WDOG:DEL 1;STAT ON")
        assert inst.query("OUTP:PROT:WDOG?;:POW:STAT? (@1:2)") == "1;1,1"
        time.sleep(1.5)
        assert inst.query("*STB?") == "12"
        assert inst.query("OUTP:PROT:TRIP?;CAUS?;:STAT:QUES?") == "1;WDOG;512"
        assert inst.query("SYST:ERR?").startswith('100,"protection tripped, WDOG: no command from any client for 1 s')
        assert inst.query("POW:STAT? (@1:2);VOLT? (@1)") == "0,0;5.00"
        inst.write("POW:STAT ON,(@1)")
        assert inst.query("SYST:ERR?").startswith('101,"output protection tripped (WDOG)')
        inst.write("OUTP:PROT:CLE;:OUTP:PROT:WDOG OFF;:POW:STAT ON,(@1)")
        assert inst.query("OUTP:PROT:TRIP?;:POW:STAT? (@1);:SYST:ERR?") == '0;1;0,"No error"'
    finally:
        inst.close()
        rm.close()


def test_a_supply_script_with_a_slew_rate_and_a_saved_setup(inst):
    # As a script for a lab supply writes it, with this board's channel lists.
    inst.write("*RST")
    inst.write("POW:VOLT:SLEW 50,(@1)")
    inst.write("APPL 1,0.2,(@1)")
    inst.write("OUTP ON,(@1)")
    assert inst.query("*OPC?") == "1"
    inst.write("APPL 2,0.2,(@1)")  # 20 ms at 50 V/s
    end = time.monotonic() + 5
    while inst.query("APPL? (@1)") != "2.00,0.200" and time.monotonic() < end:
        time.sleep(0.01)
    assert inst.query("APPL? (@1);:OUTP? (@1);:POW:VOLT:SLEW? (@1)") == "2.00,0.200;1;50"
    inst.write("*SAV 0")
    inst.write("*RST")
    assert inst.query("OUTP? (@1);:POW:VOLT:SLEW? (@1)") == "0;9.9E+37"
    inst.write("*RCL 0")
    assert inst.query("APPL? (@1);:OUTP? (@1);:POW:VOLT:SLEW? (@1)") == "2.00,0.200;1;50"
    inst.write("MEAS:VOLT? (@1)")  # no reply: the board measures none of its outputs
    assert inst.query("SYST:ERR?").startswith('-241,"Hardware missing;')
    assert inst.query("SYST:ERR?") == '0,"No error"'
