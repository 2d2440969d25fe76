# The outputs across the server's life: the protection state file (--state-dir), the safe state when the server
# ends with protection armed, and what the systemd unit's ExecStopPost= runs after a crash or SIGKILL.
import os
import re
import shlex
import shutil
import signal
import subprocess

import pytest

from conftest import SERVER, Server, ask, wait_for
from test_protection import ALL_OFF, ALL_ON, SWITCH_ON, bus, needs_cli, served_states, states, tavlo  # noqa: F401

UNIT = os.path.join(os.path.dirname(__file__), "..", "..", "server", "systemd", "tavlo-scpid.service")


def unit_command(key):
    """The unit's KEY= command line as a list, /usr/bin/tavlo-scpid being the program under test."""
    with open(UNIT) as f:
        lines = [line.strip() for line in f if line.startswith(key + "=")]
    assert len(lines) == 1, lines
    argv = shlex.split(lines[0].split("=", 1)[1].lstrip("-+!@:"))
    assert argv[0] == "/usr/bin/tavlo-scpid"
    return [SERVER, *argv[1:]]


def stop_post(state_dir, port):
    """Runs what the unit's ExecStopPost= runs, the unit's state directory being state_dir."""
    argv = [a.replace("/var/lib/tavlo-scpid", state_dir) for a in unit_command("ExecStopPost")]
    env = {k: v for k, v in os.environ.items() if k != "TAVLO_SLOT"}
    env["KORVAN_PORT"] = port
    return subprocess.run(argv, capture_output=True, text=True, env=env, timeout=30)


def test_the_unit_keeps_its_state_where_exec_stop_post_reads_it():
    with open(UNIT) as f:
        unit = f.read()
    assert re.search(r"^StateDirectory=tavlo-scpid$", unit, re.M)
    start = unit_command("ExecStart")
    assert start[start.index("--state-dir") + 1] == "/var/lib/tavlo-scpid"
    assert unit_command("ExecStopPost")[1:] == ["--safe-state", "--state-dir", "/var/lib/tavlo-scpid"]


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="no systemd-analyze")
def test_the_unit_verifies(tmp_path):
    with open(UNIT) as f:
        unit = f.read().replace("/usr/bin/tavlo-scpid", os.path.abspath(SERVER))
    (tmp_path / "tavlo-scpid.service").write_text(unit)
    r = subprocess.run(["systemd-analyze", "verify", str(tmp_path / "tavlo-scpid.service")], capture_output=True,
                       text=True, timeout=60)
    # The man page is there once installed; anything else is a fault of the unit.
    problems = [line for line in (r.stdout + r.stderr).splitlines() if "man tavlo-scpid(8)" not in line]
    assert problems == [], r.stdout + r.stderr


@needs_cli
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_server_that_ends_armed_leaves_every_output_off_and_restarts_armed(bus, tmp_path, sig):  # noqa: F811
    state = str(tmp_path / "state")
    srv = Server(["--state-dir", state], korvan_port=bus)
    s = srv.connect()
    assert ask(s, f"{SWITCH_ON};:OUTP:PROT:WDOG:DEL 30;STAT ON;STAT?") == "1"
    assert served_states(srv) == ALL_ON
    status = srv.stop(sig)
    if sig == signal.SIGKILL:
        # Nothing in the server ran: the outputs stay on until ExecStopPost.
        assert status == -signal.SIGKILL
        assert states(bus) == ALL_ON
    else:
        assert status == 0, srv.stderr()
        log = srv.stderr()
        assert ("tavlo-scpid: protection: stopping with protection armed: safe state: slot 5: 20 outputs off; "
                "every output off\n") in log
        # Said before the exit line.
        assert log.index("safe state: slot 5") < log.index("tavlo-scpid: stopped\n"), log
        assert states(bus) == ALL_OFF
    r = stop_post(state, bus)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ("tavlo-scpid: safe state: protection was armed (watchdog 30 s): safe state: slot 5: "
                        "20 outputs off; every output off\n")
    assert states(bus) == ALL_OFF
    # Restarted, the server has the watchdog again.
    again = Server(["--state-dir", state], korvan_port=bus)
    try:
        assert wait_for(lambda: "tavlo-scpid: protection: watchdog 30 s\n" in again.stderr())
        assert f"tavlo-scpid: protection: re-armed from {state}/protection.json: watchdog 30 s\n" in again.stderr()
        assert ask(again.connect(), "OUTP:PROT:WDOG?;WDOG:DEL?") == "1;30"
    finally:
        assert again.stop() == 0


@needs_cli
def test_a_failed_turn_off_at_the_end_is_named_and_exec_stop_post_tries_again(bus, tmp_path):  # noqa: F811
    # The server's own adapter fails every transfer of command 0x36 (the power outputs' states).
    state = str(tmp_path / "state")
    # tavlo, without the fault, switches the outputs on beforehand.
    for kind, channels in (("power", "1-4"), ("analog", "1-8"), ("digital", "1-8")):
        assert tavlo(bus, "set", kind, channels, "on=on").returncode == 0
    srv = Server(["--state-dir", state, "--watchdog", "30"], korvan_port=bus + ",fail=cmd:0x36")
    assert srv.stop(signal.SIGTERM) == 1
    log = srv.stderr()
    for ch in range(1, 5):
        assert (f"tavlo-scpid: protection: stopping with protection armed: slot 5: power {ch}: TAVLO_SetPowerState "
                "failed with status 3") in log
    assert ("protection: stopping with protection armed: safe state: slot 5: 16 outputs off, 4 calls failed "
            "turning off: power 1:") in log
    assert log.endswith("tavlo-scpid: stopped after a failure\n"), log
    assert states(bus) == {"analog": [False] * 8, "power": [True] * 4, "digital": [False] * 8}
    r = stop_post(state, bus)
    assert r.returncode == 0, r.stderr
    assert states(bus) == ALL_OFF


@needs_cli
def test_the_state_follows_every_change_and_not_armed_leaves_the_outputs(bus, tmp_path):  # noqa: F811
    state = tmp_path / "state"
    srv = Server(["--state-dir", str(state)], korvan_port=bus)
    s = srv.connect()
    # Slot 9 has no board: the write fails and the slot stays out of the safe state (no client can fill the
    # switch-off with empty slots); the temperature level is kept at once.
    s.sendall(b"OUTP:PROT:TEMP 70;:SYST:SLOT 9;:POW:STAT ON,(@1)\n")
    assert ask(s, "SYST:SLOT 5;*OPC?") == "1"
    doc = (state / "protection.json").read_text()
    assert doc == ('{\n  "watchdog": {\n    "on": false,\n    "delay_s": 60.0\n  },\n'
                   '  "temperature_limit_c": 70.0,\n  "slots": [\n    5\n  ]\n}\n')
    assert ask(s, f"OUTP:PROT:TEMP OFF;:{SWITCH_ON};*OPC?") == "1"
    assert '"temperature_limit_c": null' in (state / "protection.json").read_text()
    # No temporary file left behind (the journal's files are the journal's).
    assert sorted(f for f in os.listdir(state) if not f.startswith("journal.db")) == ["protection.json"]
    assert srv.stop(signal.SIGKILL) == -signal.SIGKILL
    r = stop_post(str(state), bus)
    assert r.returncode == 0, r.stderr
    assert r.stderr == (f"tavlo-scpid: safe state: protection was not armed ({state}/protection.json): the outputs "
                        "stay as they are\n")
    assert states(bus) == ALL_ON


@needs_cli
def test_the_stricter_of_the_options_and_the_file_is_armed(tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    (state / "protection.json").write_text(
        '{"watchdog": {"on": true, "delay_s": 5}, "temperature_limit_c": null, "slots": [5, 7]}')
    srv = Server(["--slot", "5", "--state-dir", str(state), "--watchdog", "20", "--max-temperature", "80"],
                 korvan_port="sim:slot=5+7")
    try:
        assert wait_for(lambda: "tavlo-scpid: protection: watchdog 5 s, over-temperature above 80 C\n" in srv.stderr())
        assert ask(srv.connect(), "OUTP:PROT:WDOG?;WDOG:DEL?;:OUTP:PROT:TEMP?") == "1;5;80.00"
        assert '"slots": [\n    5,\n    7\n  ]' in (state / "protection.json").read_text()
    finally:
        assert srv.stop() == 0, srv.stderr()
    # Both slots at the end.
    assert ("protection: stopping with protection armed: safe state: slot 5: 20 outputs off; slot 7: 20 outputs "
            "off; every output off\n") in srv.stderr()


@pytest.mark.parametrize(
    "content, message",
    [
        ("{", "not a JSON object"),
        ('{"watchdog": {"on": true, "delay_s": 0.5}, "temperature_limit_c": null, "slots": [5]}',
         '"delay_s" is not a number from 1 to 3600'),
        ('{"watchdog": {"on": "yes", "delay_s": 5}, "temperature_limit_c": null, "slots": [5]}',
         '"watchdog" is not {"on": true|false, ...}'),
        ('{"watchdog": {"on": true, "delay_s": 5}, "slots": [5]}', "a key is missing"),
        ('{"watchdog": {"on": true, "delay_s": 5}, "temperature_limit_c": null, "slots": [300]}',
         '"slots" holds no slot number'),
    ],
)
def test_a_state_file_that_cannot_be_read_stops_the_start_and_makes_exec_stop_post_act(tmp_path, content, message):
    state = tmp_path / "state"
    state.mkdir()
    (state / "protection.json").write_text(content)
    env = dict(os.environ, KORVAN_PORT="sim:slot=5")
    env.pop("TAVLO_SLOT", None)
    r = subprocess.run([SERVER, "--listen", "127.0.0.1:0", "--state-dir", str(state)], capture_output=True,
                       text=True, timeout=10, env=env)
    assert r.returncode == 1
    assert r.stderr.startswith(f"tavlo-scpid: --state-dir: {state}/protection.json: {message}"), r.stderr
    # Armed is the safe guess: the server's slot goes to the safe state.
    r = stop_post(str(state), "sim:slot=5")
    assert r.returncode == 0, r.stderr
    assert r.stderr.endswith("safe state: the state file could not be read: safe state: slot 5: 20 outputs off; "
                             "every output off\n"), r.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["--safe-state"], "--safe-state needs --state-dir DIR (where the server kept its state)"),
        (["--read-only", "--state-dir", "/tmp"], "--read-only arms no protection: no --state-dir"),
        (["--state-dir="], "--state-dir: expected a directory"),
    ],
)
def test_bad_state_options(args, message):
    r = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=10,
                       env=dict(os.environ, KORVAN_PORT="sim"))
    assert r.returncode == 2
    assert r.stderr.startswith("tavlo-scpid: " + message + "\n"), r.stderr


def test_no_state_file_means_nothing_to_do(tmp_path):
    r = stop_post(str(tmp_path), "sim:slot=5")
    assert r.returncode == 0
    assert r.stderr == f"tavlo-scpid: safe state: no protection state in {tmp_path}: nothing to do\n"
