# tavlo supervise: the command runs with this board's port and slot, and the board ends in the safe state
# however the command ends; the report goes to standard error.
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import TAVLO, validate

ALL = {"analog": [False] * 8, "power": [False] * 4, "digital": [False] * 8}
ON = "set power 1-4 on=on && set analog 1-8 on=on && set digital 1-8 on=on"


def tavlo_env(port):
    e = {k: v for k, v in os.environ.items() if k not in ("KORVAN_PORT", "TAVLO_SLOT")}
    e["KORVAN_PORT"] = port
    return e


def states(tavlo, port):
    r = tavlo("--json", "get", port=port, private=True)
    assert r.rc == 0, r
    doc = r.json()
    return {kind: [c["on"] for c in doc[kind]] for kind in ("analog", "power", "digital")}


def switch_on_script(extra):
    """A shell command that switches every output on through tavlo (port and slot from the environment)."""
    steps = " && ".join(f'"{TAVLO}" {step} >/dev/null' for step in ON.split(" && "))
    return f"{steps} && {extra}"


@pytest.mark.parametrize(
    "tail, status, ending",
    [
        ('echo "$TAVLO_SLOT $KORVAN_PORT"', 0, "sh exited with status 0"),
        ("exit 3", 3, "sh exited with status 3"),
        ("kill -KILL $$", 137, "sh killed by signal 9 (Killed)"),
    ],
)
def test_the_outputs_go_off_however_the_command_ends(tavlo, shared_bus, tail, status, ending):
    port = shared_bus("slot=7")
    r = tavlo("supervise", "--", "sh", "-c", switch_on_script(tail), port=port, private=True)
    assert r.rc == status, r
    assert r.err == f"tavlo: {ending}; safe state: 20 outputs off in slot 7\n"
    if status == 0:
        assert r.out == f"7 {port}\n"  # the command's output alone, and it was told the board
    assert states(tavlo, port) == ALL


def test_what_the_command_leaves_running_is_waited_for(tavlo, shared_bus):
    # The shell exits at once; its background job switches power 1 on a moment later. The safe state comes
    # after the job, not before.
    port = shared_bus()
    script = f'(sleep 0.5; "{TAVLO}" set power 1 on >/dev/null) & exit 0'
    r = tavlo("supervise", "--", "sh", "-c", script, port=port, private=True)
    assert r.rc == 0, r
    assert r.err == ("tavlo: sh exited with status 0 (then 1 process it left running ended); "
                     "safe state: 20 outputs off in slot 5\n")
    time.sleep(0.7)
    assert states(tavlo, port) == ALL


def test_a_command_that_does_not_exist(tavlo, shared_bus):
    port = shared_bus()
    assert tavlo("set", "power", "2", "on=on", port=port, private=True).rc == 0
    r = tavlo("--json", "supervise", "--", "no-such-command-h20", port=port, private=True)
    assert r.rc == 127, r
    assert r.out == ""
    doc = json.loads(r.err)
    validate(doc, "supervise")
    assert doc["started"] is False
    assert doc["error"] == "cannot start no-such-command-h20: No such file or directory"
    assert doc["status"] == 127 and doc["exit_status"] is None and doc["signal"] is None
    assert doc["safe_state"]["ok"] is True and len(doc["safe_state"]["switched_off"]) == 20
    assert states(tavlo, port) == ALL
    r = tavlo("supervise", "--", "no-such-command-h20", port=port, private=True)
    assert r.err.startswith("tavlo: cannot start no-such-command-h20: No such file or directory; safe state: 20 "
                            "outputs off in slot 5\n"), r


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_to_tavlo_is_passed_on_and_the_safe_state_follows(tavlo, shared_bus, sig):
    port = shared_bus()
    proc = subprocess.Popen([TAVLO, "supervise", "--", "sh", "-c", switch_on_script("echo ready; exec sleep 30")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=tavlo_env(port))
    assert proc.stdout.readline() == "ready\n"
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 128 + sig
    assert err == f"tavlo: sh killed by signal {int(sig)} ({signal.strsignal(sig)}); safe state: 20 outputs off " \
                  "in slot 5\n"
    assert states(tavlo, port) == ALL


def test_a_failed_turn_off_still_turns_the_others_off_and_fails_the_run(tavlo, shared_bus):
    port = shared_bus()
    for step in ON.split(" && "):
        assert tavlo(*step.split(), port=port, private=True).rc == 0
    # tavlo's own adapter (joined to the same bus) does not get the 2nd analog state write through: analog 2.
    r = tavlo("--json", "--port", port + ",fail=cmd:0x21@2", "supervise", "--", "true", port=port, private=True)
    assert r.rc == 1, r
    doc = json.loads(r.err)
    validate(doc, "supervise")
    assert doc["exit_status"] == 0 and doc["status"] == 1
    assert doc["safe_state"]["ok"] is False
    assert len(doc["safe_state"]["switched_off"]) == 19 and "analog 2" not in doc["safe_state"]["switched_off"]
    [failure] = doc["safe_state"]["failures"]
    assert failure["output"] == "analog 2"
    assert failure["function"] == "TAVLO_SetAnalogState" and failure["status"] == 3
    assert failure["io_message"] == "simulated fault (fail=cmd:0x21@2)"
    st = states(tavlo, port)
    assert st["analog"] == [False, True] + [False] * 6
    assert st["power"] == [False] * 4 and st["digital"] == [False] * 8
    # Plain: the failed call named on its own line; a failed command keeps its own status.
    r = tavlo("--port", port + ",fail=cmd:0x36", "supervise", "--", "sh", "-c", "exit 4", port=port, private=True)
    assert r.rc == 4, r
    lines = r.err.splitlines()
    assert lines[0] == "tavlo: sh exited with status 4; safe state: 16 outputs off in slot 5, 4 failed"
    assert lines[1].startswith("tavlo: safe state: power 1: TAVLO_SetPowerState failed with status 3: ")


@pytest.mark.parametrize(
    "args, message",
    [
        (["supervise"], "supervise needs -- COMMAND [ARGUMENT]..."),
        (["supervise", "true"], "supervise needs -- COMMAND [ARGUMENT]..."),
        (["supervise", "--"], "supervise needs -- COMMAND [ARGUMENT]..."),
    ],
)
def test_usage(tavlo, args, message):
    r = tavlo(*args)
    assert r.rc == 2
    assert r.err == f"tavlo: {message}\n"


def test_no_board_no_command(tavlo, tmp_path):
    marker = tmp_path / "ran"
    r = tavlo("supervise", "--", "touch", str(marker), port="sim:slot=none", private=True)
    assert r.rc == 1, r
    assert not marker.exists()
