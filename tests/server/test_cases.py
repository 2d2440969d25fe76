# The one table of board cases (tests/cases/board.json) through tavlo-scpid's raw SCPI, on the simulated bus and
# the fake i2c-dev kernel, without --slot: the values read back, or the error with nothing written.
import pytest
from conftest import ask, read_line

from boardcases import SCPI_HEADERS, cases_for, scpi_reading, scpi_setting, writes
from fakekernel import FakeKernel

PARAMS, IDS = cases_for("scpi")
NO_ERROR = '0,"No error"'


def on_bus(bus, tmp_path):
    """(KORVAN_PORT, environment) of a fresh board on bus, traced to tmp_path/trace."""
    env = {"KORVAN_TRACE": str(tmp_path / "trace")}
    if bus == "sim":
        return "sim:slot=5", env
    fake = FakeKernel(tmp_path).env()
    env.update(fake)
    return env.pop("KORVAN_PORT"), env


def change(sock, kind, channel, values):
    """Sends one command per setting; the error queue's head after them."""
    for name, value in values.items():
        sock.sendall((scpi_setting(kind, channel, name, value) + "\n").encode())
    return ask(sock, "SYST:ERR?")


@pytest.mark.parametrize("case,bus", PARAMS, ids=IDS)
def test_case(case, bus, start_server, tmp_path):
    korvan_port, env = on_bus(bus, tmp_path)
    server = start_server(korvan_port=korvan_port, env=env)
    trace = tmp_path / "trace"
    kind, channel = case["kind"], case["channel"]
    with server.connect() as sock:
        if "before" in case:
            assert change(sock, kind, channel, case["before"]) == NO_ERROR
        written = writes(trace)
        if "set" in case:
            error = change(sock, kind, channel, case["set"])
        else:
            first = next(iter(SCPI_HEADERS[kind].values()))
            # A query that fails sends no reply: the first line read is then the error queue's head.
            sock.sendall(f"{first}? (@{channel})\nSYST:ERR?\n".encode())
            reply = read_line(sock)
            error = reply if '"' in reply else read_line(sock)
        if "refused" in case:
            assert error == case["refused"]["scpi"]
            assert writes(trace) == written
            return
        assert error == NO_ERROR
        if "set" in case:
            assert writes(trace) != written  # the trace does show writes
        read = {name: scpi_reading(kind, channel, name, ask(sock, f"{SCPI_HEADERS[kind][name]}? (@{channel})"))
                for name in case["reads"]}
        assert read == case["reads"]
