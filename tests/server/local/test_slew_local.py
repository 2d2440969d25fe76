# tavlo set's slew= and currslew= through the server that owns the bus: the rate set at the server, which ramps
# the change given with it; refused without a server, and rates beyond sense refused before anything is sent.
import os
import subprocess

import pytest

from conftest import ask
from scpid import wait_for

TAVLO = os.environ.get("TAVLO_CLI")
needs_cli = pytest.mark.skipif(not TAVLO, reason="TAVLO_CLI names no tavlo program")
_count = [0]


@pytest.fixture
def bus():
    """A shared simulated bus of this test alone (KORVAN_PORT text), removed at the end."""
    _count[0] += 1
    name = f"t{os.getpid()}-slew-{_count[0]}"
    yield f"sim:shared={name},slot=5"
    try:
        os.unlink(f"/dev/shm/korvan-sim-{os.geteuid()}-{name}")
    except FileNotFoundError:
        pass


def tavlo(port, *args, srv=None):
    env = {k: v for k, v in os.environ.items() if k not in ("TAVLO_SLOT", "TAVLO_SOCKET_DIR")}
    env["KORVAN_PORT"] = port
    env.update(srv.client_env() if srv else {})
    return subprocess.run([TAVLO, *args], capture_output=True, text=True, env=env, timeout=30)


@needs_cli
def test_slew_goes_to_the_owner_and_the_setting_with_it_ramps(start_server, bus):
    srv = start_server(korvan_port=bus)
    assert tavlo(bus, "set", "analog", "1", "on", srv=srv).returncode == 0
    r = tavlo(bus, "--json", "set", "analog", "1", "slew=5V/s", "volt=1", srv=srv)
    assert (r.returncode, r.stderr) == (0, ""), r
    with srv.connect() as s:
        assert ask(s, "ANAL:VOLT:SLEW? (@1)") == "5"
        assert ask(s, "ANAL:VOLT? (@1)") != "1.00"  # 0.2 s at 5 V/s
        assert wait_for(lambda: ask(s, "ANAL:VOLT? (@1)") == "1.00")
    r = tavlo(bus, "set", "power", "1-2", "currslew=0.25", "slew=inf", srv=srv)
    assert (r.returncode, r.stderr) == (0, ""), r
    with srv.connect() as s:
        assert ask(s, "POW:CURR:SLEW? (@1,2);:POW:VOLT:SLEW? (@1,2)") == "0.25,0.25;9.9E+37,9.9E+37"


@needs_cli
@pytest.mark.parametrize("item, message", [
    ("slew=0", "tavlo: a slew rate must be above 0 V/s (inf for no limit), not 0\n"),
    ("slew=-2", "tavlo: a slew rate must be above 0 V/s (inf for no limit), not -2\n"),
    ("slew=nan", "tavlo: a slew rate must be above 0 V/s (inf for no limit), not NaN\n"),
    ("slew=fast", 'tavlo: bad slew rate "fast": expected a rate in V/s such as 10 or 10V/s, or inf\n'),
    ("currslew=1", "tavlo: analog outputs take no currslew= (slew= is a voltage's rate, currslew= a power "
                   "output's current's)\n"),
])
def test_a_rate_beyond_sense_is_refused_before_anything_is_sent(start_server, bus, item, message):
    srv = start_server(korvan_port=bus)
    r = tavlo(bus, "set", "analog", "1", item, "volt=1", srv=srv)
    assert (r.returncode, r.stderr) == (2, message)
    assert "local client" not in srv.stderr()


@needs_cli
def test_without_a_server_slew_is_refused_saying_so(bus):
    r = tavlo(bus, "set", "analog", "1", "slew=10", "volt=1")
    assert (r.returncode, r.stderr) == (
        2, "tavlo: a slew rate needs tavlo-scpid owning the bus: no server runs to ramp over time\n")
    r = tavlo(bus, "get", "analog", "1", "volt")
    assert r.stdout == "0.00\n"
