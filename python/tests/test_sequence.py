"""Sequences from Python: rows or a file, checked before anything moves, run by the board's engine, triggers and
an abort from another thread."""
from __future__ import annotations

import math
import os
import shutil
import subprocess
import time
import uuid
from pathlib import Path

import pytest

import tavlo
from scpid import SERVER, Server


def test_rows_make_the_file_and_the_file_reads_back(tmp_path: Path) -> None:
    seq = tavlo.Sequence([{"dwell_s": 0.5, "analog1.volt": 1.5, "analog1.on": True},
                          {"dwell_s": 1, "analog1.volt": 2.5, "digital3.on": False}], count=3, end="restore")
    text = ("dwell_s,analog1.volt,analog1.on,digital3.on\n"
            "0.5,1.5,1,\n1,2.5,,0\n")
    assert seq.to_csv() == "# count=3\n# end=restore\n" + text
    path = tmp_path / "seq.csv"
    path.write_text("# count=inf\n" + text)
    again = tavlo.Sequence.from_csv(path)
    assert (again.count, again.end) == (None, "last")
    assert again.to_csv() == "# count=inf\n# end=last\n" + text
    assert tavlo.Sequence([{"dwell_s": 1, "power1.curr": 0.25}], count=math.inf).count is None


@pytest.mark.parametrize("rows, kw, message", [
    ([{"dwell_s": 1, "analog1.vol": 1}], {}, "analog1.vol\": analog settings are volt, min, max, on"),
    ([{"analog1.volt": 1}], {}, "every step needs its dwell_s"),
    ([{"dwell_s": 1, "analog1.volt": "x"}], {}, "line 2: "),
    ([{"dwell_s": 1, "analog1.volt": 1}], {"count": 0}, "count 0: expected a number from 1"),
    ([{"dwell_s": 1, "analog1.volt": 1}], {"end": "hold"}, "end 'hold': expected 'last' or 'restore'"),
    ([{"dwell_s": float("nan"), "analog1.volt": 1}], {}, "nan is not a value"),
])
def test_bad_sequences(rows: list, kw: dict, message: str) -> None:
    with pytest.raises(ValueError, match="tavlo: ") as e:
        tavlo.Sequence(rows, **kw)
    assert message in str(e.value)


def test_run_holds_or_restores(board: tavlo.Board) -> None:
    board.power[2].voltage = 1.5
    rows = [{"dwell_s": 0.01, "power2.volt": 5, "power2.on": True}, {"dwell_s": 0.01, "power2.volt": 6}]
    assert board.run(tavlo.Sequence(rows, count=2)) is False
    assert (board.power[2].voltage, board.power[2].on) == (6.0, True)
    board.off()
    board.power[2].voltage = 1.5
    assert board.run(tavlo.Sequence(rows, end="restore")) is False
    assert (board.power[2].voltage, board.power[2].on) == (1.5, False)


def test_refused_step_writes_nothing(board: tavlo.Board) -> None:
    seq = tavlo.Sequence([{"dwell_s": 0.01, "analog2.volt": 1, "analog2.on": 1}, {"dwell_s": 0.01, "analog2.volt": 11}])
    with pytest.raises(ValueError, match=r"^tavlo: step 2: analog channel 2: volt=11.00 V is outside the board's "
                                         r"limits -10.00..10.00 V$"):
        board.run(seq)
    assert (board.analog[2].voltage, board.analog[2].on) == (0.0, False)


def test_triggers_and_abort_from_this_thread_while_it_runs(board: tavlo.Board) -> None:
    seq = tavlo.Sequence([{"dwell_s": 0.001, "digital1.on": 1}, {"dwell_s": 0.001, "digital2.on": 1}],
                         count=None, end="restore")
    run = board.run(seq, wait=False, trigger=True)
    board.trigger()
    board.trigger()
    deadline = time.monotonic() + 10
    while not run.done and time.monotonic() < deadline:
        board.abort()
        time.sleep(0.01)
    assert run.wait(10) is True
    # Restored: both off again.
    assert (board.digital[1].on, board.digital[2].on) == (False, False)
    with pytest.raises(ValueError, match="end 'never'"):
        board.abort("never")


def test_the_board_is_read_between_the_steps_of_a_run(board: tavlo.Board) -> None:
    seq = tavlo.Sequence([{"dwell_s": 0.001, "analog1.volt": 1.5}, {"dwell_s": 0.001, "analog1.volt": 2.5}],
                         count=1, end="last")
    run = board.run(seq, wait=False, trigger=True)
    board.trigger()
    # The run waits for its second trigger, holding nothing: reads (and a write of another channel) go on.
    deadline = time.monotonic() + 10
    while board.analog[1].voltage != 1.5 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert board.analog[1].voltage == 1.5
    board.analog[2].voltage = 0.5
    assert not run.done
    board.trigger()
    assert run.wait(10) is False
    assert (board.analog[1].voltage, board.analog[2].voltage) == (2.5, 0.5)


FILE = """# count=2
# end=restore
dwell_s,power1.volt,power1.on,analog2.volt,digital1.on
0.01,5,on,1.5,1
0.01,6,,,0
"""


def _writes(trace: Path) -> list[str]:
    return [line[line.index(" write W=[") + 1:line.index("]", line.index(" write W=[")) + 1]
            for line in trace.read_text().splitlines() if " write W=[" in line]


@pytest.mark.skipif(not os.environ.get("TAVLO_CLI"), reason="no tavlo (TAVLO_CLI)")
def test_tavlo_and_python_write_the_same_directly_and_through_the_owner(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    path = tmp_path / "seq.csv"
    path.write_text(FILE)
    traces = {}

    def cli(port: str, trace: Path, env: dict) -> None:
        e = dict(os.environ, KORVAN_PORT=port, KORVAN_TRACE=str(trace), **env)
        e.pop("TAVLO_SLOT", None)
        r = subprocess.run([os.environ["TAVLO_CLI"], "run", str(path)], env=e, capture_output=True, text=True,
                           timeout=60)
        assert (r.returncode, r.stdout) == (0, "ran 4 steps, the settings restored\n"), r.stderr

    def python(port: str) -> None:
        with tavlo.open(port=port, slot=5) as board:
            assert board.run(tavlo.Sequence.from_csv(path)) is False

    # Directly: tavlo on a shared bus, this process on its own private one.
    bus = f"py-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    try:
        traces["tavlo"] = tmp_path / "tavlo.trace"
        cli(f"sim:shared={bus},slot=5", traces["tavlo"], {})
    finally:
        Path(f"/dev/shm/korvan-sim-{os.getuid()}-{bus}").unlink(missing_ok=True)
    traces["python"] = tmp_path / "python.trace"
    monkeypatch.setenv("KORVAN_TRACE", str(traces["python"]))
    python("sim:slot=5")
    monkeypatch.delenv("KORVAN_TRACE")
    # Through the owner: the server's trace holds what both had it write.
    if os.path.exists(SERVER) or shutil.which(SERVER):
        bus = f"py-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        port = f"sim:shared={bus},slot=5"
        for who in ("tavlo via owner", "python via owner"):
            traces[who] = tmp_path / f"{who.replace(' ', '-')}.trace"
            server = Server(korvan_port=port, env={"KORVAN_TRACE": str(traces[who])})
            try:
                if who.startswith("tavlo"):
                    cli(port, tmp_path / "unused.trace", server.client_env())
                else:
                    for variable, value in server.client_env().items():
                        monkeypatch.setenv(variable, value)
                    python(port)
            finally:
                server.stop()
                Path(f"/dev/shm/korvan-sim-{os.getuid()}-{bus}").unlink(missing_ok=True)
            # The owner ran it on its own loop, not step by step for the client.
            assert "sequence started" in server.stderr(), server.stderr()
    assert len(traces) == (4 if os.path.exists(SERVER) or shutil.which(SERVER) else 2)
    first = _writes(traces["tavlo"])
    assert len(first) == 2 * (4 + 2) + 4  # two passes of (4 + 2 writes), the restore's 4
    for who, trace in traces.items():
        assert _writes(trace) == first, who
