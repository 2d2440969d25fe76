# ANALog:LABel, POWer:LABel, ROUTe:LABel: the lab's channel names over SCPI, set and queried, refused with the
# SCPI error that says why, kept in the server's names file; and the same from pyvisa, as a lab's script does it.
import pytest

from conftest import ask


@pytest.fixture
def named(start_server, tmp_path):
    """A server with a names file of its own (tmp_path / "names"), analog 3 named "heater bias"."""
    names = tmp_path / "names"
    names.write_text("analog 3 heater bias\n")
    return start_server(env={"TAVLO_NAMES": str(names)}), names


def test_labels_set_and_queried_for_each_kind(named):
    srv, names = named
    with srv.connect() as s:
        assert ask(s, "ANAL:LAB? (@3)") == '"heater bias"'
        assert ask(s, "ANALOG:LABEL?") == '"","","heater bias","","","","",""'
        assert ask(s, 'SOUR:POW:LAB "DUT supply",(@1);:ROUT:LAB \'Pump\',(@8);:SYST:ERR?') == '0,"No error"'
        assert ask(s, "POW:LAB? (@1:2);:ROUT:LAB? (@8)") == '"DUT supply","";"Pump"'
        # Inside a string its quote doubled stands for itself.
        assert ask(s, "ANAL:LAB 'rock''n''roll',(@1);LAB? (@1)") == '"rock\'n\'roll"'
        # An empty name removes it.
        assert ask(s, 'ANAL:LAB "",(@3);LAB? (@3)') == '""'
        assert ask(s, "SYST:ERR?") == '0,"No error"'
    assert names.read_text() == "power 1 DUT supply\ndigital 8 Pump\nanalog 1 rock'n'roll\n"


REFUSALS = [
    ('ANAL:LAB "3V3",(@1)', '-224,"Illegal parameter value;bad channel name ""3V3"": it would read as a channel '
                            'number or range; start it with a letter"'),
    ('ANAL:LAB "volt",(@1)', '-224,"Illegal parameter value;bad channel name ""volt"": that is the name of a '
                             'quantity"'),
    ('ANAL:LAB "a""b",(@1)', '-224,"Illegal parameter value;bad channel name ""a""b"": a double quote"'),
    ('POW:LAB "Heater Bias",(@1)', '-222,"Data out of range;the name ""Heater Bias"" is taken: analog 3 has it"'),
    ('ANAL:LAB "far",(@9)', '-222,"Data out of range;no analog channel 9: the board has analog channels 1..8"'),
    ('ANAL:LAB "both",(@1:2)', '-222,"Data out of range;a name is of one channel: give one, as in (@3)"'),
    ("ANAL:LAB heater,(@1)", '-104,"Data type error;expected a quoted name such as ""heater bias"""'),
    ("ANAL:LAB (@1)", '-109,"Missing parameter;a quoted name is needed before the channel list"'),
    ('ANAL:LAB "x"', '-109,"Missing parameter;a channel list such as (@1) is needed"'),
]


@pytest.mark.parametrize("command,error", REFUSALS, ids=[c for c, _ in REFUSALS])
def test_refused_labels_queue_the_error_and_change_nothing(named, command, error):
    srv, names = named
    with srv.connect() as s:
        s.sendall(command.encode() + b"\n")
        assert ask(s, "SYST:ERR?") == error
        assert ask(s, "ANAL:LAB? (@1:3);:POW:LAB? (@1)") == '"","","heater bias";""'
    assert names.read_text() == "analog 3 heater bias\n"


def test_a_read_only_server_refuses_a_label_but_answers_the_query(start_server, tmp_path):
    srv = start_server("--read-only", env={"TAVLO_NAMES": str(tmp_path / "names")})
    with srv.connect() as s:
        s.sendall(b'ANAL:LAB "probe",(@1)\n')
        assert ask(s, "SYST:ERR?") == '-203,"Command protected;the server is read-only"'
        assert ask(s, "ANAL:LAB? (@1)") == '""'
    assert not (tmp_path / "names").exists()


def test_labels_from_pyvisa(named):
    pyvisa = pytest.importorskip("pyvisa")
    srv, names = named
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(f"TCPIP0::127.0.0.1::{srv.port}::SOCKET", read_termination="\n",
                            write_termination="\n", timeout=5000)
    try:
        inst.write('POW:LAB "DUT supply",(@2)')
        assert inst.query("POW:LAB? (@2)") == '"DUT supply"'
        assert inst.query("ANAL:LAB? (@3)") == '"heater bias"'
        assert inst.query("SYST:ERR?") == '0,"No error"'
    finally:
        inst.close()
        rm.close()
    assert names.read_text() == "analog 3 heater bias\npower 2 DUT supply\n"
