# tavlo run, trigger, abort, save and apply on shared simulated buses: the steps' writes in order in the bus
# trace, a refused step with nothing written, triggers and an abort from another shell, setups saved and applied.
import re
import subprocess
import time

import pytest
from conftest import TAVLO, on_shared_bus, run

SEQUENCE = """# count=2
# end=restore
dwell_s,power1.volt,power1.on,digital2.on
0.02,5,on,1
0.02,6,,0
"""


def writes(trace):
    return [re.search(r" write W=\[(\w\w)", line).group(1) for line in trace.read_text().splitlines()
            if " write W=[" in line]


@pytest.fixture
def files(tmp_path):
    (tmp_path / "sock").mkdir()
    return tmp_path


def env_of(files):
    return {"KORVAN_TRACE": str(files / "bus.trace"), "TAVLO_SOCKET_DIR": str(files / "sock")}


def test_run_writes_each_step_in_order_and_restores(files):
    seq = files / "seq.csv"
    seq.write_text(SEQUENCE)
    assert run("set", "power", "1", "volt=1.5").rc == 0
    (files / "bus.trace").write_text("")
    r = run("run", str(seq), env=env_of(files))
    assert (r.rc, r.out, r.err) == (0, "ran 4 steps, the settings restored\n", "")
    got = writes(files / "bus.trace")
    # Per step: the power output's voltage then on, then the digital output; the end puts back on=0, 1.5 V and
    # the digital output's state (off first).
    volt, on, digital = got[0], got[1], got[2]
    assert got == [volt, on, digital, volt, digital] * 2 + [on, volt, digital]
    assert run("get", "power", "1", "volt", "on").out == "1.50 off\n"


def test_refused_step_writes_nothing(files):
    seq = files / "bad.csv"
    seq.write_text("dwell_s,analog1.volt,analog1.on\n0.01,1,on\n0.01,12,\n")
    (files / "bus.trace").write_text("")
    r = run("run", str(seq), env=env_of(files))
    assert r.rc == 2
    assert r.err == ("tavlo: step 2: analog channel 1: volt=12.00 V is outside the board's limits "
                     "-10.00..10.00 V\n")
    assert writes(files / "bus.trace") == []


@pytest.mark.parametrize("text, args, message", [
    ("dwell_s,analog1.volt\nx,1\n", [], "seq.csv: line 2: bad dwell \"x\": expected seconds, e.g. 0.5"),
    ("dwell_s,analog9.volt\n1,1\n", [], "step 1: no analog channel 9: the board has analog channels 1..8"),
    ("dwell_s,analog1.volt\n1,1\n", ["--count", "0"], "bad --count \"0\": expected a number of samples from 1"),
    ("dwell_s,analog1.volt\n1,1\n", ["--trigger", "timer"],
     "bad --trigger \"timer\": expected bus (steps on `tavlo trigger`)"),
])
def test_run_refusals(files, text, args, message):
    seq = files / "seq.csv"
    seq.write_text(text)
    r = run("run", str(seq), *args, env=env_of(files))
    assert r.rc == 2 and r.err == "tavlo: " + message.replace("seq.csv", str(seq)) + "\n", r


def test_trigger_and_abort_from_another_shell(files):
    seq = files / "seq.csv"
    seq.write_text(SEQUENCE)
    env = dict(__import__("os").environ, KORVAN_PORT=on_shared_bus("sim:slot=5"), **env_of(files))
    env.pop("TAVLO_SLOT", None)
    proc = subprocess.Popen([TAVLO, "run", str(seq), "--trigger", "bus"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 10
        while not list((files / "sock").glob("*.run")):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.02)
        assert run("trigger", env=env_of(files)).out == "trigger sent\n"
        while run("get", "power", "1", "volt").out != "5.00\n":
            assert time.monotonic() < deadline
            time.sleep(0.02)
        assert run("abort", env=env_of(files)).out == "abort sent\n"
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out, err) == (0, "aborted after 1 steps, the settings restored\n", "")
    assert run("get", "power", "1", "volt", "on").out == "0.00 off\n"
    assert not list((files / "sock").glob("*.run"))
    r = run("trigger", env=env_of(files))
    assert (r.rc, r.err) == (2, "tavlo: no sequence is running on this bus (tavlo run)\n")


def test_save_and_apply(files):
    setup = files / "setup.csv"
    assert run("set", "analog", "2", "max=4", "volt=3.5", "on=on").rc == 0
    assert run("save", str(setup)).out == f"saved 64 settings to {setup}\n"
    assert "analog2.max" in setup.read_text().splitlines()[2]
    assert run("off").rc == 0
    assert run("set", "analog", "2", "max=10", "volt=0").rc == 0
    assert run("apply", str(setup)).out == f"applied 64 settings from {setup}\n"
    assert run("get", "analog", "2", "volt", "max", "on").out == "3.50 4.00 on\n"
    two = files / "two.csv"
    two.write_text("dwell_s,analog1.volt\n1,1\n1,2\n")
    r = run("apply", str(two))
    assert (r.rc, r.err) == (2, f"tavlo: {two}: a setup is one step, this file has 2 (tavlo run runs a sequence)\n")
    r = run("apply", str(files / "missing.csv"))
    assert r.rc == 2 and r.err.startswith(f"tavlo: cannot read {files / 'missing.csv'}: ")


def test_through_the_owner_triggers_and_abort_reach_its_run(files, shared_bus):
    """While tavlo-scpid owns the bus, the server runs the sequence: SCPI sees it waiting for a trigger."""
    from scpid import Server

    def ask(sock, line):
        sock.sendall(line.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            data += sock.recv(1)
        return data[:-1].decode()

    seq = files / "seq.csv"
    seq.write_text(SEQUENCE)
    port = shared_bus("slot=5")
    server = Server(korvan_port=port)
    env = dict(__import__("os").environ, KORVAN_PORT=port, TAVLO_SOCKET_DIR=server.socket_dir)
    env.pop("TAVLO_SLOT", None)
    proc = subprocess.Popen([TAVLO, "run", str(seq), "--trigger", "bus"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        with server.connect() as s:
            deadline = time.monotonic() + 10
            while ask(s, "STAT:OPER:COND?") != "40":
                assert time.monotonic() < deadline and proc.poll() is None, server.stderr()
                time.sleep(0.02)
            mine = {"TAVLO_SOCKET_DIR": server.socket_dir}
            assert run("trigger", port=port, env=mine).out == "trigger sent\n"
            while ask(s, "POW:VOLT? (@1);STAT? (@1)") != "5.00;1":
                assert time.monotonic() < deadline
                time.sleep(0.02)
            assert run("abort", port=port, env=mine).out == "abort sent\n"
            out, err = proc.communicate(timeout=10)
            assert (proc.returncode, out, err) == (0, "aborted after 1 steps, the settings restored\n", "")
            assert ask(s, "POW:VOLT? (@1);STAT? (@1);:STAT:OPER:COND?") == "0.00;0;0"
        assert "local client" in server.stderr() and "sequence started" in server.stderr()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        assert server.stop() == 0
