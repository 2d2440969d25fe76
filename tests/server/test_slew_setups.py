# Slew rates, saved setups and the supplies' words through a running tavlo-scpid: a ramp's writes in the bus
# trace (in order, at its end the target), *SAV kept in the state directory across a restart, OUTPut and APPLy on
# the power outputs, MEASure answered -241.
import json
import os
import re
from datetime import datetime

from conftest import ask
from scpid import Server, wait_for
from test_exchanges import NO_ERROR, query

_TRACE = re.compile(r"^(\S+) .* write W=\[09 ([0-9A-F]{2}) ([0-9A-F]{2})\].* status=0")


def analog1_writes(trace):
    """(time, volts) of every write of analog 1's setpoint (command 09, channel 0) in the trace."""
    out = []
    for line in trace.read_text().splitlines():
        m = _TRACE.match(line)
        if m:
            steps = int.from_bytes(bytes([int(m.group(2), 16), int(m.group(3), 16)]), "little", signed=True)
            out.append((datetime.fromisoformat(m.group(1)), steps / 100))
    return out


def errors(sock):
    """The error queue, emptied."""
    out = []
    while (e := ask(sock, "SYST:ERR?")) != NO_ERROR:
        out.append(e)
    return out


def test_a_ramp_of_10_v_at_10_v_per_s_writes_rising_steps_and_ends_on_its_target(start_server, tmp_path):
    trace = tmp_path / "trace"
    server = start_server("--slot", "5", env={"KORVAN_TRACE": str(trace)})
    with server.connect() as s:
        assert ask(s, "ANAL:VOLT:SLEW? (@1)") == "9.9E+37"  # none at start
        assert ask(s, "ANAL:VOLT 0,(@1);STAT ON,(@1);VOLT:SLEW 10,(@1);:ANAL:VOLT:SLEW? (@1,2);*OPC?") == "10,9.9E+37;1"
        before = len(analog1_writes(trace))
        s.sendall(b"ANAL:VOLT 10,(@1)\n")
        # The command is answered at once; the output gets there over about a second.
        assert ask(s, "ANAL:VOLT? (@1)") != "10.00"
        assert wait_for(lambda: ask(s, "ANAL:VOLT? (@1)") == "10.00", timeout=10)
        assert errors(s) == []
    ramp = analog1_writes(trace)[before:]
    volts = [v for _, v in ramp]
    assert volts[-1] == 10.0 and volts == sorted(volts) and len(set(volts)) == len(volts), volts
    # At most one write per 10 ms step (100), a step late for its turn writing where the line is then: never
    # faster than 10 V/s between two writes (beyond the board's 10 mV step).
    assert 10 <= len(volts) <= 100, volts
    for (t0, v0), (t1, v1) in zip(ramp, ramp[1:]):
        assert t1 >= t0 and v1 - v0 <= 10 * (t1 - t0).total_seconds() + 0.01 + 1e-9, (t0, v0, t1, v1)


def test_slew_rates_beyond_sense_are_refused_and_rst_clears_them(start_server):
    server = start_server("--slot", "5")
    with server.connect() as s:
        for command in ["ANAL:VOLT:SLEW 0,(@1)", "ANAL:VOLT:SLEW -1,(@1)", "POW:CURR:SLEW MIN,(@1)",
                        "POW:VOLT:SLEW 1,(@9)", "ANAL:VOLT:SLEW 1"]:
            s.sendall((command + "\n").encode())
            assert re.match(r'-(222|224|109),"', ask(s, "SYST:ERR?")), command
        assert ask(s, "POW:VOLT:SLEW MAX,(@2);:POW:CURR:SLEW 0.5,(@2);:POW:VOLT:SLEW? (@2);:POW:CURR:SLEW? (@2)") == \
            "3000;0.5"
        assert ask(s, "*RST;:POW:VOLT:SLEW? (@2);:POW:CURR:SLEW? (@2)") == "9.9E+37;9.9E+37"
        assert errors(s) == []


def test_a_setup_saved_is_recalled_after_a_restart(tmp_path):
    name = f"t{os.getpid()}-setup"
    bus = f"sim:shared={name},slot=5"
    state = str(tmp_path / "state")
    try:
        first = Server(["--slot", "5", "--state-dir", state], korvan_port=bus)
        with first.connect() as s:
            assert ask(s, "ANAL:VOLT 2.5,(@1);STAT ON,(@1);:POW:VOLT:LIM:UPP 12,(@2);:POW:VOLT 9.5,(@2);"
                          "CURR 0.25,(@2);:OUTP ON,(@2);:POW:CURR:SLEW 2,(@2);:ROUT:CLOS (@3);*SAV 1;*OPC?") == "1"
            assert errors(s) == []
        assert first.stop() == 0
        assert (tmp_path / "state" / "setups.json").exists()
        again = Server(["--slot", "5", "--state-dir", state], korvan_port=bus)
        try:
            with again.connect() as s:
                # Everything elsewhere: off, other values, no rates.
                assert ask(s, "*RST;:ANAL:VOLT 0,(@1);:POW:VOLT 1,(@2);CURR 1,(@2);*OPC?") == "1"
                s.sendall(b"*RCL 2\n")
                assert ask(s, "SYST:ERR?").startswith('-221,"Settings conflict;no setup saved as 2')
                assert ask(s, "*RCL 1;*OPC?") == "1"
                assert ask(s, "ANAL:VOLT? (@1);STAT? (@1);:POW:VOLT? (@2);CURR? (@2);VOLT:LIM:UPP? (@2);"
                              ":OUTP? (@2);:POW:CURR:SLEW? (@2);:ROUT:CLOS? (@3)") == \
                    "2.50;1;9.50;0.250;12.00;1;2;1"
                assert errors(s) == []
        finally:
            assert again.stop() == 0
    finally:
        try:
            os.unlink(f"/dev/shm/korvan-sim-{os.geteuid()}-{name}")
        except FileNotFoundError:
            pass


def test_a_setup_beyond_the_board_is_refused_with_nothing_written(start_server, tmp_path):
    # A setups file from another board (or edited by hand): analog 1 at 12 V, beyond this board's -10..10 V.
    state = tmp_path / "state"
    state.mkdir()
    values = {"channel": 1, "volt": 12, "min": -10, "max": 12, "on": 1}
    (state / "setups.json").write_text(json.dumps({"setups": {"4": {"analog": [values], "slew": []}}}))
    trace = tmp_path / "trace"
    server = start_server("--slot", "5", "--state-dir", str(state), env={"KORVAN_TRACE": str(trace)})
    with server.connect() as s:
        assert ask(s, "*OPC?") == "1"
        writes = trace.read_text().count(" write ") if trace.exists() else 0
        s.sendall(b"*RCL 4\n")
        assert ask(s, "SYST:ERR?").startswith('-222,"Data out of range;')
        assert trace.read_text().count(" write ") == writes
        assert ask(s, "ANAL:VOLT? (@1);STAT? (@1)") == "0.00;0"


def test_the_supplies_words_on_the_power_outputs(start_server):
    server = start_server("--slot", "5")
    with server.connect() as s:
        assert ask(s, "APPL 5,0.5,(@1,2);:OUTP ON,(@2);:APPL? (@1,2);:OUTP? (@1,2)") == \
            "5.00,0.500,5.00,0.500;0,1"
        assert ask(s, "OUTP:STAT OFF,(@2);:POW:STAT? (@2)") == "0"
        for command in ["MEAS:VOLT? (@1)", "MEAS:CURR?", "MEASure:SCALar:VOLTage:DC? (@1)", "MEAS:POW?",
                        "FETC:CURR? (@2)"]:
            reply, error = query(s, command)
            assert reply is None, command
            assert error.startswith('-241,"Hardware missing;'), (command, error)
        s.sendall(b"APPL 50,0.5,(@1)\n")
        assert ask(s, "SYST:ERR?").startswith('-222,"Data out of range;')
        assert ask(s, "APPL? (@1)") == "5.00,0.500"
        s.sendall(b"APPL 5,(@1)\n")
        assert ask(s, "SYST:ERR?") == (
            '-109,"Missing parameter;a voltage and a current are needed before the channel list"')
