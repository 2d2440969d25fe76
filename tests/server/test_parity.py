# tavlo-scpid and the command-line tool on the same shared simulated bus, in
# turn (a running server owns its bus): what one sets, the other reads.
import json
import os
import subprocess
import uuid

import pytest

from conftest import ask

TAVLO = os.environ.get("TAVLO_CLI")


@pytest.fixture
def shared_bus():
    name = "scpid-" + uuid.uuid4().hex[:12]
    env = {**os.environ, "KORVAN_PORT": "sim:shared=" + name}
    env.pop("TAVLO_SLOT", None)
    yield env
    subprocess.run([TAVLO, "sim", "remove"], env=env, capture_output=True)


def tavlo(env, *args):
    r = subprocess.run([TAVLO, *args], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.mark.skipif(not TAVLO, reason="TAVLO_CLI names no tavlo program")
def test_parity_with_tavlo_get(start_server, shared_bus):
    srv = start_server(korvan_port=shared_bus["KORVAN_PORT"])
    s = srv.connect()
    s.sendall(b"ANAL:VOLT 2.34,(@2);STAT ON,(@2)\nPOW:CURR 125MA,(@3)\nROUT:CLOS (@4)\n")
    assert ask(s, "*OPC?") == "1"
    s.close()
    assert srv.stop() == 0, srv.stderr()
    doc = json.loads(tavlo(shared_bus, "--json", "get"))
    assert doc["analog"][1] == {"channel": 2, "volt": 2.34, "min": -10.0, "max": 10.0, "on": True}
    assert doc["power"][2]["curr"] == 0.125
    assert [d["on"] for d in doc["digital"]] == [False, False, False, True, False, False, False, False]

    tavlo(shared_bus, "set", "analog", "5", "volt=-1.25", "max=5")
    tavlo(shared_bus, "set", "power", "1", "on=1")
    srv = start_server(korvan_port=shared_bus["KORVAN_PORT"])
    s = srv.connect()
    assert ask(s, "ANAL:VOLT? (@5);:ANAL:VOLT:LIM:UPP? (@5);:POW:STAT? (@1)") == "-1.25;5.00;1"
    # Every analog value as both see it.
    served = ask(s, "ANAL:VOLT?")
    s.close()
    assert srv.stop() == 0, srv.stderr()
    doc = json.loads(tavlo(shared_bus, "--json", "get", "analog"))
    assert served == ",".join("%.2f" % c["volt"] for c in doc["analog"])
