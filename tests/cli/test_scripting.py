# What a script and a person at a terminal need beyond the commands themselves: one bare value for a shell
# variable, on and off alone, where a port text came from, a note when the simulation stands in for hardware,
# every failed call in the JSON error, and values rounded as typed.
import os
import pty
import subprocess

import pytest

from conftest import TAVLO, on_shared_bus, run, validate


@pytest.mark.parametrize("args,out", [
    (["get", "analog", "2", "volt"], "3.30\n"),
    (["get", "power", "1", "curr"], "0.250\n"),
    (["get", "power", "1", "on"], "on\n"),
    (["get", "power", "1-2", "volt", "curr", "on"], "12.00 0.250 on\n0.00 0.000 off\n"),
    (["get", "digital", "on"], "off\n" * 8),
])
def test_get_one_value_for_a_shell_variable(args, out):
    assert run("set", "analog", "2", "volt=3.3").rc == 0
    assert run("set", "power", "1", "volt=12", "curr=250mA", "on").rc == 0
    r = run(*args)
    assert (r.rc, r.out, r.err) == (0, out, ""), r


def test_get_values_in_json_and_refusals():
    r = run("--json", "get", "power", "2", "curr", "on")
    assert r.rc == 0, r
    assert r.out == '{"slot":5,"power":[{"channel":2,"curr":0.0,"on":false}]}\n'
    validate(r.json(), "get")
    r = run("get", "analog", "1", "curr")
    assert (r.rc, r.err) == (2, 'tavlo: unknown analog quantity "curr": expected volt, min, max, on\n')
    r = run("get", "analog", "volt", "1")
    assert (r.rc, r.err) == (2, 'tavlo: channel "1" after a quantity name: channels come first\n')


@pytest.mark.parametrize("word,state", [("on", "on"), ("off", "off"), ("ON", "on")])
def test_on_and_off_alone(word, state):
    if state == "off":
        assert run("set", "power", "1", "on").rc == 0
    r = run("set", "power", "1", word)
    assert r.rc == 0, r
    assert run("get", "power", "1", "on").out == f"{state}\n"


def test_a_setting_that_is_neither_is_refused():
    r = run("set", "power", "1", "maybe")
    assert (r.rc, r.err) == (2, 'tavlo: bad setting "maybe": expected NAME=VALUE, on or off\n')


# Halves away from zero in the text typed: 1005 mV is 1.005 V, not its binary neighbour 1.00499999...
@pytest.mark.parametrize("value,shown", [("1005mV", "1.01"), ("-1.005", "-1.01"), ("2.675V", "2.68"),
                                         ("1.0049", "1.00")])
def test_values_round_halves_away_from_zero_as_typed(value, shown):
    r = run("set", "analog", "1", f"volt={value}")
    assert r.rc == 0, r
    assert run("get", "analog", "1", "volt").out == f"{shown}\n"


def test_where_a_bad_port_text_came_from():
    r = run("--port", "bogus", "info", port=None)
    assert r.rc == 1, r
    assert r.err.splitlines()[-1] == 'tavlo: the port text "bogus" came from --port, not from KORVAN_PORT'
    r = run("info", port="bogus")
    assert r.rc == 1, r
    assert "in KORVAN_PORT" in r.err and "--port" not in r.err


def test_every_failed_call_in_the_json_error():
    # Every power state write fails: tavlo off tries every output and reports each.
    port = on_shared_bus("sim:slot=5")
    r = run("--json", "--port", port + ",fail=cmd:0x36", "off", port=None)
    assert r.rc == 1, r
    doc = r.json()
    validate(doc, "error")
    calls = doc["error"]["calls"]
    assert [c["function"] for c in calls] == ["TAVLO_SetPowerState"] * 4
    assert doc["error"]["function"] == "TAVLO_SetPowerState"


def on_a_terminal(*args, env):
    """Runs tavlo with standard error on a pseudo-terminal; returns (status, what it wrote there)."""
    controller, terminal = pty.openpty()
    try:
        proc = subprocess.run([TAVLO, *args], stdout=subprocess.DEVNULL, stderr=terminal, env=env, timeout=30)
    finally:
        os.close(terminal)
    chunks = []
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal side is closed and drained
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(controller)
    return proc.returncode, b"".join(chunks).decode()


def test_the_simulation_is_named_on_a_terminal_only(shared_bus):
    # KORVAN_PORT unset is the shared bus "default": removed afterwards only when this test made it.
    default = f"/dev/shm/korvan-sim-{os.geteuid()}-default"
    existed = os.path.exists(default)
    env = {k: v for k, v in os.environ.items() if k not in ("KORVAN_PORT", "TAVLO_SLOT")}
    try:
        status, err = on_a_terminal("scan", env=env)
        assert status == 0, err
        assert err.startswith("tavlo: note: KORVAN_PORT is not set: this is simulated shared bus 'default'"), err
        assert err.rstrip().endswith(", not hardware"), err
        # Not a terminal: nothing.
        r = run("scan", port=None)
        assert (r.rc, r.err) == (0, ""), r
        # A port given: nothing, terminal or not.
        status, err = on_a_terminal("--port", shared_bus(), "scan", env=env)
        assert (status, err) == (0, "")
    finally:
        if not existed and os.path.exists(default):
            os.unlink(default)
