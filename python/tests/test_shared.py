"""Several cards on one bus, and shared simulated buses seen from other processes and the command-line tool."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import tavlo
from conftest import shm_path


def test_two_boards_on_two_slots_take_turns() -> None:
    with tavlo.open(port="sim:slot=5+7", slot=5) as left, tavlo.open(port="sim:slot=5+7", slot=7) as right:
        for i in range(5):
            left.analog[1].voltage = i
            right.analog[1].voltage = -i
            assert (left.analog[1].voltage, right.analog[1].voltage) == (i, -i)
        left.digital[2].on = True
        assert [c.on for c in right.digital] == [False] * 8
        right.off()
        assert left.digital[2].on


def test_boards_on_two_slots_in_two_threads_never_meet() -> None:
    failures: list[str] = []
    with tavlo.open(port="sim:slot=5+7", slot=5) as left, tavlo.open(port="sim:slot=5+7", slot=7) as right:
        def work(board: tavlo.Board, sign: int) -> None:
            try:
                for i in range(300):
                    value = sign * (i % 100) / 10
                    board.power[1].apply(voltage=abs(value), on=i % 2 == 0)
                    board.analog[3].voltage = value
                    if board.analog[3].voltage != value or board.power[1].voltage != abs(value):
                        failures.append(f"slot {board.slot}: set {value}")
            except Exception as error:
                failures.append(f"slot {board.slot}: {error}")

        threads = [threading.Thread(target=work, args=(left, 1)), threading.Thread(target=work, args=(right, -1))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert failures == []
        assert (left.analog[3].voltage, right.analog[3].voltage) == (9.9, -9.9)


def test_several_boards_and_no_slot_is_refused_with_their_slots() -> None:
    assert tavlo.scan("sim:slot=5+7") == [5, 7]
    with pytest.raises(ValueError) as raised:
        tavlo.open(port="sim:slot=5+7")
    assert str(raised.value) == ("tavlo: several TAVLO boards answer on port 'sim:slot=5+7', in slots 5, 7: "
                                 "choose one with slot= or TAVLO_SLOT")


def python(code: str, port: str) -> str:
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            env={**os.environ, "KORVAN_PORT": port})
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_a_shared_bus_is_one_card_for_every_process(shared_bus: str) -> None:
    port = f"sim:shared={shared_bus}"
    with tavlo.open(port=port, slot=5) as board:
        board.analog[2].voltage = 1.5
        board.digital[3].on = True
    assert Path(shm_path(shared_bus)).exists()
    # Another process, with the port from its environment.
    out = python("import tavlo\nwith tavlo.open() as b:\n    print(b.analog[2].voltage, b.digital[3].on)\n"
                 "    b.power[1].current = 0.125", port)
    assert out == "1.5 True\n"
    with tavlo.open(port=port, slot=5) as board:
        assert board.power[1].current == 0.125


def tavlo_cli() -> str:
    cli = os.environ.get("TAVLO_CLI", "")
    if not cli or not os.access(cli, os.X_OK):
        pytest.skip("the command-line tool tavlo is not built in this tree (no TAVLO_CLI)")
    return cli


def test_tavlo_get_shows_what_the_package_set(shared_bus: str) -> None:
    cli = tavlo_cli()
    port = f"sim:shared={shared_bus},slot=5"
    with tavlo.open(port=port, slot=5) as board:
        board.analog[2].apply(minimum=-5.0, maximum=5.0, voltage=1.234, on=True)
        board.power[1].apply(maximum=12.0, current_limit=1.0, voltage=5.0, current=0.25, on=True)
        board.digital[3].on = True
        expected = {
            "slot": 5,
            "analog": [{"channel": r.channel, "volt": r.voltage, "min": r.minimum, "max": r.maximum, "on": r.on}
                       for r in (c.read() for c in board.analog)],
            "power": [{"channel": r.channel, "volt": r.voltage, "curr": r.current, "min": r.minimum,
                       "max": r.maximum, "currmax": r.current_limit, "on": r.on}
                      for r in (c.read() for c in board.power)],
            "digital": [{"channel": r.channel, "on": r.on} for r in (c.read() for c in board.digital)],
        }
    result = subprocess.run([cli, "--port", port, "--slot", "5", "--json", "get"], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == expected
    assert expected["analog"][1] == {"channel": 2, "volt": 1.23, "min": -5.0, "max": 5.0, "on": True}

    # And the other way round: what the tool sets, the package reads.
    result = subprocess.run([cli, "--port", port, "--slot", "5", "set", "power", "2", "volt=7.5", "curr=250mA",
                             "on=on"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    with tavlo.open(port=port, slot=5) as board:
        assert board.power[2].read() == (2, 7.5, 0.25, 0.0, 30.0, 3.0, True)
