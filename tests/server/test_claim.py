# One owner per bus: a running tavlo-scpid claims its bus. A second server, the console and `tavlo sim remove`/`set`
# on that bus are refused naming it, and tavlo goes through it (its local socket); once it ends, SIGKILL included,
# they work again at once.
import os
import signal
import subprocess
import time

import pytest

from conftest import SERVER, Server, ask

TAVLO = os.environ.get("TAVLO_CLI")
CONSOLE = os.environ.get("TAVLO_TEST_BIN")
needs_tools = pytest.mark.skipif(not (TAVLO and CONSOLE), reason="TAVLO_CLI or TAVLO_TEST_BIN names no program")
_count = [0]


@pytest.fixture
def bus():
    """(KORVAN_PORT text, name) of a shared simulated bus of this test alone, removed at the end."""
    _count[0] += 1
    name = f"t{os.getpid()}-claim-{_count[0]}"
    yield f"sim:shared={name},slot=5", name
    # The bus, and the note of its claim a killed server leaves.
    for path in (segment(name), f"/dev/shm/korvan-sim-claimed-{name}"):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def segment(name):
    return f"/dev/shm/korvan-sim-{os.geteuid()}-{name}"


def env(port, extra=None):
    e = {k: v for k, v in os.environ.items() if k != "TAVLO_SLOT"}
    e["KORVAN_PORT"] = port
    e.update(extra or {})
    return e


def run(argv, port, keys=None, extra=None):
    return subprocess.run(argv, input=keys, capture_output=True, text=True, env=env(port, extra), timeout=30)


def owned(name, pid, function="KORVAN_Open"):
    """The adapter's two texts for an open of a bus that tavlo-scpid (pid) owns."""
    owner = f"tavlo-scpid (pid {pid})"
    return (f"{function}: shared simulated bus '{name}' is owned by {owner}",
            f"{segment(name)}: claimed by {owner} for as long as it runs: reach the board through it (tavlo-scpid "
            "serves it over SCPI and VXI-11, e.g. to pyvisa or lxi scpi), or end it and open again")


def test_a_second_server_refuses_to_start_naming_the_first(start_server, bus):
    port, name = bus
    first = start_server(korvan_port=port)
    r = run([SERVER, "--listen", "127.0.0.1:0"], port)
    error, io = owned(name, first.proc.pid)
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr == f"tavlo-scpid: KORVAN_Open failed with status 8: {error} (I/O: {io})\n"
    # The first one serves on.
    with first.connect() as s:
        assert ask(s, "*IDN?").startswith("TAVLO,")


def test_a_private_bus_is_each_servers_own(start_server):
    # Nothing to share, nothing to claim: two servers on "sim" start side by side.
    start_server(korvan_port="sim:slot=5")
    start_server(korvan_port="sim:slot=5")


@needs_tools
def test_the_console_is_refused_naming_the_owner_tavlo_goes_through_it_and_both_work_again_after_its_sigkill(bus):
    port, name = bus
    srv = Server(korvan_port=port)
    try:
        error, io = owned(name, srv.proc.pid)
        # The console: its start-up error line, exit status 1.
        r = run([CONSOLE, "-q"], port, keys="\x1b")
        assert (r.returncode, r.stdout) == (1, f"Error at KORVAN_Open: {error}, I/O Error Message: {io}\n"), r
        r = run([TAVLO, "get", "analog", "1"], port, extra=srv.client_env())
        assert (r.returncode, r.stderr) == (0, ""), r
        for words, not_done in ((["remove"], "not removed"), (["set", "temp=90"], "not changed"),
                                (["reset"], "not power-cycled")):
            r = run([TAVLO, "sim", *words], port)
            assert (r.returncode, r.stdout) == (1, ""), r
            assert r.stderr == f"tavlo: {error.split(': ', 1)[1]}: {not_done} ({io})\n", r
        assert os.path.exists(segment(name))
        with srv.connect() as s:
            assert ask(s, "ANAL:VOLT 1.5,(@1);*OPC?") == "1"
    finally:
        srv.proc.send_signal(signal.SIGKILL)
        srv.proc.wait()
    # The kernel dropped the claim with the process: the next open works, the board is as the server left it.
    deadline = time.monotonic() + 1
    while True:
        r = run([CONSOLE, "-q"], port, keys="\x1b")
        if r.returncode == 0 or time.monotonic() > deadline:
            break
    assert (r.returncode, r.stdout) == (0, ""), r
    r = run([TAVLO, "get", "analog", "1"], port)
    assert r.returncode == 0 and "1.50" in r.stdout, r
    r = run([TAVLO, "sim", "remove"], port)
    assert r.returncode == 0 and not os.path.exists(segment(name)), r
