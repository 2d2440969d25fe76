# The lab's channel names from the shell: given once with tavlo name, they stand for the channel's number in get
# and set and show beside it; refused names say why and leave the file alone; with a server owning the bus every
# program meets the server's list.
import os
import pathlib

import pytest

from conftest import names_file, run, validate
from scpid import Server, wait_for

SCPID = os.environ.get("TAVLO_SCPID")


def names_text():
    path = pathlib.Path(names_file())
    return path.read_text() if path.exists() else None


GET_ANALOG_PLAIN = (
    "analog        volt        min        max  on\n"
    "1           0.00 V   -10.00 V    10.00 V  off\n"
    "2           0.00 V   -10.00 V    10.00 V  off\n"
    "3           1.20 V   -10.00 V    10.00 V  off\n")


def test_a_name_given_once_stands_for_the_channel_and_shows_beside_it():
    assert run("set", "analog", "3", "volt=1.2").rc == 0
    without = run("get", "analog", "1-3")
    assert (without.rc, without.out) == (0, GET_ANALOG_PLAIN), without

    r = run("name", "analog", "3", "heater bias")
    assert (r.rc, r.out, r.err) == (0, "analog 3     heater bias\n", ""), r
    assert names_text() == "analog 3 heater bias\n"

    r = run("get", "analog", "1-3")
    assert (r.rc, r.err) == (0, ""), r
    assert r.out == (
        "analog        volt        min        max  on   name\n"
        "1           0.00 V   -10.00 V    10.00 V  off\n"
        "2           0.00 V   -10.00 V    10.00 V  off\n"
        "3           1.20 V   -10.00 V    10.00 V  off  heater bias\n")

    # The name where the number was, in any case; set reads back under the name too.
    r = run("--json", "set", "analog", "Heater Bias", "volt=2.5", "on")
    assert r.rc == 0, r
    assert r.json() == {"slot": 5, "analog": [
        {"channel": 3, "name": "heater bias", "volt": 2.5, "min": -10.0, "max": 10.0, "on": True}]}
    validate(r.json(), "get")
    r = run("get", "analog", "heater bias", "volt", "on")
    assert (r.rc, r.out) == (0, "2.50 on\n"), r

    # Digital states are wider: the names still line up after them.
    assert run("name", "digital", "2", "Pump").rc == 0
    r = run("get", "digital", "1-2")
    assert r.out == ("digital  on         name\n"
                     "1        off = a-c\n"
                     "2        off = a-c  Pump\n"), r

    r = run("--json", "name")
    assert r.json() == {"names": [{"kind": "analog", "channel": 3, "name": "heater bias"},
                                  {"kind": "digital", "channel": 2, "name": "Pump"}]}
    validate(r.json(), "name")
    assert run("name", "digital").out == "digital 2    Pump\n"

    # An empty name removes it: the output is again as without names.
    r = run("--json", "name", "analog", "heater bias", "")
    assert (r.rc, r.json()) == (0, {"kind": "analog", "channel": 3, "name": None}), r
    validate(r.json(), "name")
    assert names_text() == "digital 2 Pump\n"
    assert run("set", "analog", "3", "volt=1.2", "off").rc == 0
    assert run("get", "analog", "1-3").out == GET_ANALOG_PLAIN


def test_the_labs_own_lines_stay_when_tavlo_rewrites_the_file():
    pathlib.Path(names_file()).write_text("# rig 4, room 2\npower 1  DUT supply\n\n# relays\ndigital 8 Pump\n")
    assert run("name", "power", "DUT supply", "DUT rail").rc == 0
    assert run("name", "analog", "1", "probe").rc == 0
    r = run("name", "digital", "8", "")
    assert (r.rc, r.out) == (0, "digital 8    (no name)\n"), r
    assert names_text() == "# rig 4, room 2\npower 1 DUT rail\n\n# relays\nanalog 1 probe\n"
    assert not pathlib.Path(names_file() + ".new").exists()


REFUSALS = [
    (["name", "analog", "2", "3V3 rail"],
     'NAME argument: bad channel name "3V3 rail": it would read as a channel number or range; start it with a letter'),
    (["name", "analog", "2", "1-2"],
     'NAME argument: bad channel name "1-2": it would read as a channel number or range; start it with a letter'),
    (["name", "analog", "2", ".5 volt"],
     'NAME argument: bad channel name ".5 volt": it would read as a channel number or range; start it with a letter'),
    (["name", "analog", "2", "volt"], 'NAME argument: bad channel name "volt": that is the name of a quantity'),
    (["name", "analog", "2", "say \"hi\""], 'NAME argument: bad channel name "say "hi"": a double quote'),
    (["name", "power", "2", "Heater Bias"], 'the name "Heater Bias" is taken: analog 3 has it'),
    (["name", "analog", "9", "far"], "no analog channel 9: the board has analog channels 1..8"),
    (["name", "analog", "1-2", "both"], 'a name is of one channel, not of "1-2"'),
    (["name", "relay", "1", "pump"], 'unknown kind "relay": expected analog, power or digital'),
    (["name", "analog", "3"], 'name needs KIND CHANNEL NAME (an empty NAME "" removes the name)'),
    (["name", "analog", "3", "a", "b"],
     'name takes one NAME: quote a name with spaces, as in tavlo name analog 3 "heater bias"'),
    (["get", "analog", "heater"],
     '"heater" is no analog quantity (volt, min, max, on) and no channel\'s name ("heater bias")'),
    (["get", "power", "vlot"], '"vlot" is no power quantity (volt, curr, min, max, currmax, on) and no channel\'s name '
                               '(none has one)'),
    (["set", "analog", "heater", "volt=1"], 'no analog channel is named "heater": the names are "heater bias"'),
    (["set", "power", "heater bias", "on"], 'no power channel is named "heater bias": no power channel has a name'),
    (["get", "analog", "volt", "heater bias"], 'channel "heater bias" after a quantity name: channels come first'),
]


@pytest.mark.parametrize("args,message", REFUSALS, ids=[" ".join(a) for a, _ in REFUSALS])
def test_refusals_name_the_argument_and_change_nothing(args, message):
    assert run("name", "analog", "3", "heater bias").rc == 0
    r = run(*args)
    assert (r.rc, r.out, r.err) == (2, "", f"tavlo: {message}\n"), r
    assert names_text() == "analog 3 heater bias\n"


def test_a_broken_names_file_is_refused_naming_its_line_where_a_name_is_needed():
    pathlib.Path(names_file()).write_text("analog 1 probe\nanalog 2 probe\n")
    problem = f'{names_file()} line 2: the name "probe" is given twice (analog 1 has it)'
    for args in (["get", "analog", "probe"], ["set", "analog", "probe", "on"], ["name"],
                 ["name", "analog", "3", "heater"]):
        r = run(*args)
        assert (r.rc, r.out, r.err) == (2, "", f"tavlo: {problem}\n"), r
    r = run("--json", "get", "analog", "probe")
    validate(r.json(), "error")
    # Numbers need no names: the names are only not shown, and the note says why.
    r = run("get", "analog", "1", "volt")
    assert (r.rc, r.out, r.err) == (0, "0.00\n", f"tavlo: note: channel names not shown: {problem}\n"), r
    assert pathlib.Path(names_file()).read_text() == "analog 1 probe\nanalog 2 probe\n"


# --- through the server that owns the bus ----------------------------------------------------------------------

needs_server = pytest.mark.skipif(not SCPID, reason="TAVLO_SCPID names no tavlo-scpid")


@pytest.fixture
def owner(shared_bus, tmp_path):
    """tavlo-scpid owning a shared bus, with a names file of its own; yields (server, KORVAN_PORT, env of tools)."""
    port = shared_bus("slot=5")
    srv = Server(korvan_port=port, env={"TAVLO_NAMES": str(tmp_path / "server-names")})
    yield srv, port, srv.client_env()
    assert srv.stop() == 0, srv.stderr()


def scpi(srv, line):
    with srv.connect() as s:
        s.sendall(line.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
        return data.decode().rstrip("\n")


@needs_server
def test_through_the_owner_every_program_meets_the_servers_list(owner, tmp_path):
    srv, port, env = owner
    r = run("name", "analog", "3", "heater bias", port=port, env=env)
    assert (r.rc, r.out, r.err) == (0, "analog 3     heater bias\n", ""), r
    # The server's file holds it; the tool's own file (TAVLO_NAMES of this test) was never written.
    assert (tmp_path / "server-names").read_text() == "analog 3 heater bias\n"
    assert names_text() is None
    # The server's log says who named it (the log arrives as the server writes it).
    assert wait_for(lambda: 'local client user ' in srv.stderr() and 'analog 3 named "heater bias"' in srv.stderr())

    r = run("--json", "set", "analog", "heater bias", "volt=1.5", port=port, env=env)
    assert r.rc == 0, r
    assert r.json()["analog"] == [{"channel": 3, "name": "heater bias", "volt": 1.5, "min": -10.0, "max": 10.0,
                                   "on": False}]
    # SCPI sees the name tavlo gave, tavlo the one SCPI gave.
    assert scpi(srv, "ANAL:LAB? (@3)") == '"heater bias"'
    assert scpi(srv, 'POW:LAB "DUT supply",(@1);:SYST:ERR?') == '0,"No error"'
    r = run("get", "power", "DUT supply", "volt", port=port, env=env)
    assert (r.rc, r.out) == (0, "0.00\n"), r
    assert run("name", port=port, env=env).out == "analog 3     heater bias\npower 1      DUT supply\n"

    # The lab edits the server's file by hand: the server reads it again.
    (tmp_path / "server-names").write_text("# by hand\nanalog 4 cold finger\n")
    assert run("name", port=port, env=env).out == "analog 4     cold finger\n"
    # A refusal comes back as the server's rules word it.
    r = run("name", "analog", "5", "Cold Finger", port=port, env=env)
    assert (r.rc, r.err) == (2, 'tavlo: the name "Cold Finger" is taken: analog 4 has it\n'), r
    r = run("name", "analog", "9", "far", port=port, env=env)
    assert (r.rc, r.err) == (2, "tavlo: no analog channel 9: the board has analog channels 1..8\n"), r


@needs_server
def test_a_read_only_server_refuses_a_new_name(shared_bus, tmp_path):
    port = shared_bus("slot=5")
    srv = Server(["--read-only"], korvan_port=port, env={"TAVLO_NAMES": str(tmp_path / "names")})
    try:
        r = run("name", "analog", "1", "probe", port=port, env=srv.client_env())
        assert r.rc == 1, r
        assert r.err == (f"tavlo: tavlo-scpid (pid {srv.proc.pid}), which owns the bus, refused: "
                         "the server is read-only\n")
        assert not (tmp_path / "names").exists()
    finally:
        assert srv.stop() == 0, srv.stderr()


@needs_server
def test_a_broken_names_file_keeps_no_one_from_the_board_but_says_what_is_wrong(shared_bus, tmp_path):
    names = tmp_path / "names"
    names.write_text("analog 1 probe\nanalog 2 7 segment\n")
    port = shared_bus("slot=5")
    srv = Server(korvan_port=port, env={"TAVLO_NAMES": str(names)})
    try:
        problem = (f'{names} line 2: bad channel name "7 segment": it would read as a channel number or range; '
                   "start it with a letter")
        assert f"channel names: {problem}; no name can be given until the file is fixed" in srv.stderr()
        r = run("set", "analog", "probe", "volt=1", port=port, env=srv.client_env())
        assert (r.rc, r.err) == (2, f"tavlo: {problem}\n"), r
        r = run("set", "analog", "1", "volt=1", port=port, env=srv.client_env())
        assert (r.rc, r.err) == (0, f"tavlo: note: channel names not shown: {problem}\n"), r
        r = run("name", "analog", "3", "heater", port=port, env=srv.client_env())
        assert (r.rc, r.err) == (2, f"tavlo: {problem}\n"), r
        assert run("off", port=port, env=srv.client_env()).rc == 0
        assert names.read_text() == "analog 1 probe\nanalog 2 7 segment\n"
        # Fixed by hand: read again at once.
        names.write_text("analog 1 probe\n")
        r = run("get", "analog", "probe", "volt", port=port, env=srv.client_env())
        assert (r.rc, r.out, r.err) == (0, "1.00\n", ""), r
    finally:
        assert srv.stop() == 0, srv.stderr()

def test_off_is_never_kept_from_the_board_by_a_broken_names_file():
    assert run("set", "power", "1", "volt=5", "on").rc == 0
    pathlib.Path(names_file()).write_text("power 1 5V rail\n")
    r = run("--json", "off")
    assert r.rc == 0, r
    assert r.err.startswith("tavlo: note: channel names not shown: "), r
    assert r.json()["power"][0]["on"] is False
