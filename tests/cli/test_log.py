# tavlo log: a fixed schedule of rows read back with Python's csv module, a change by another program at its rows,
# on the simulated bus, the fake i2c-dev kernel and through the owner of each; jsonl; refusals; Ctrl-C; missed
# intervals.
import contextlib
import csv
import datetime
import json
import os
import pty
import signal
import subprocess
import time

import pytest

from conftest import TAVLO, on_shared_bus, run
from fakekernel import FakeKernel
from owner import owned_bus


def read_back(path):
    """The documented way: the # lines skipped, the rest read by csv.DictReader."""
    with open(path, newline="") as f:
        lines = f.read().splitlines()
    comments = [line for line in lines if line.startswith("#")]
    return list(csv.DictReader(line for line in lines if not line.startswith("#"))), comments


def unix(row):
    return datetime.datetime.strptime(row["time_utc"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


@contextlib.contextmanager
def bus(mode, tmp_path):
    """(KORVAN_PORT or None, environment, slot) of a board in the mode; an owner runs for the owner-* modes."""
    if mode == "sim":
        yield on_shared_bus("sim:slot=5"), {}, 5
    elif mode == "fake":
        kernel = FakeKernel(tmp_path)
        env = kernel.env()
        yield env.pop("KORVAN_PORT"), env, kernel.slot
    else:
        with owned_bus(mode, tmp_path, tmp_path / "trace", on_shared_bus("sim:slot=5")) as owned:
            yield owned.port, owned.env, 0 if mode == "owner-fake" else 5


def start_log(args, port, env, **kw):
    e = {k: v for k, v in os.environ.items() if k not in ("KORVAN_PORT", "TAVLO_SLOT")}
    if port is not None:
        e["KORVAN_PORT"] = port
    e.update(env)
    return subprocess.Popen([TAVLO, "log", *args], env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            **kw)


def wait_for_rows(path, count, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if path.exists() and len(read_back(path)[0]) >= count:
            return
        time.sleep(0.02)
    raise AssertionError(f"fewer than {count} rows in {path} after {timeout} s")


@pytest.mark.parametrize("mode", ["sim", "fake", "owner-sim", "owner-fake"])
def test_five_seconds_at_100ms_give_50_rows_with_a_change_at_its_rows(mode, tmp_path):
    out = tmp_path / "run.csv"
    with bus(mode, tmp_path) as (port, env, slot):
        proc = start_log(["--interval", "100ms", "--duration", "5s", "-o", str(out)], port, env)
        wait_for_rows(out, 15)
        before = time.time()
        r = run("set", "analog", "1", "volt=2.5", "on", port=port, env=env, private=True)
        after = time.time()
        assert r.rc == 0, r
        _, err = proc.communicate(timeout=20)
        assert proc.returncode == 0, err
    rows, comments = read_back(out)
    assert len(rows) == 50
    assert [r["t_s"] for r in rows] == [f"{k / 10:.3f}" for k in range(50)]
    times = [unix(r) for r in rows]
    assert all(abs(b - a - 0.1) < 0.0015 for a, b in zip(times, times[1:])), times
    # A row is due at its time and read within its interval: before the change 0 V and off, after it 2.5 V and on.
    old = [r for r, t in zip(rows, times) if t + 0.1 < before]
    new = [r for r, t in zip(rows, times) if t > after]
    # (The rows while `tavlo set` ran may show either: a loaded machine can take a second to start it.)
    assert len(old) >= 10 and len(new) >= 10, (before, after, times)
    assert {(r["analog1.volt"], r["analog1.on"]) for r in old} == {("0.00", "0")}
    assert {(r["analog1.volt"], r["analog1.on"]) for r in new} == {("2.50", "1")}
    assert all(r["analog2.on"] == "0" and float(r["board.5v"]) > 4 for r in rows)
    uptimes = [float(r["board.uptime"]) for r in rows]
    assert uptimes == sorted(uptimes) and uptimes[-1] - uptimes[0] > 4.5
    # The header: the board, the settings at the start, the units of each column, nothing after the rows.
    assert comments[0] == "# tavlo log"
    assert f"# slot: {slot}" in comments and "# interval: 100ms" in comments and "# duration: 5s" in comments
    assert "# analog1: volt=0.00 min=-10.00 max=10.00 on=off" in comments
    units = comments[-1]
    assert units.startswith("# units: UTC,s,V,V,V,0/1,")
    assert len(units.split(": ")[1].split(",")) == len(rows[0])
    assert list(rows[0])[-4:] == ["board.5v", "board.3v", "board.temp", "board.uptime"]


def test_the_header_shows_the_labs_names_beside_their_channels():
    port = on_shared_bus("sim:slot=5,analog=3,power=1,digital=1")
    assert run("name", "analog", "3", "heater bias", port=port).rc == 0
    try:
        r = run("log", "--interval", "50ms", "--duration", "100ms", "--what", "analog", port=port)
        assert r.rc == 0, r
        settings = [line for line in r.out.splitlines() if line.startswith("# analog")]
        assert [line.split(":")[0] for line in settings] == ["# analog1", "# analog2", '# analog3 "heater bias"']
    finally:
        assert run("name", "analog", "3", "", port=port).rc == 0


def test_jsonl_has_the_same_names(tmp_path):
    port = on_shared_bus("sim:slot=5,analog=2,power=1,digital=1")
    assert run("set", "power", "1", "volt=3", "on", port=port).rc == 0
    r = run("log", "--interval", "50ms", "--duration", "500ms", "--format", "jsonl", port=port)
    assert r.rc == 0, r
    lines = [json.loads(line) for line in r.out.splitlines()]
    header, rows = lines[0]["header"], lines[1:]
    assert len(rows) == 10
    assert list(rows[0]) == list(header["units"])
    assert list(rows[0])[:3] == ["time_utc", "t_s", "analog1.volt"]
    assert (rows[0]["power1.volt"], rows[0]["power1.on"], rows[0]["digital1.on"]) == (3.0, True, False)
    assert [row["t_s"] for row in rows] == [round(k * 0.05, 3) for k in range(10)]
    assert header["interval"] == "50ms" and header["settings"]["power"][0]["on"] is True
    c = run("log", "--interval", "50ms", "--duration", "50ms", "--what", "power,board", port=port)
    names = [line for line in c.out.splitlines() if not line.startswith("#")][0].split(",")
    assert names == ["time_utc", "t_s", "power1.volt", "power1.curr", "power1.min", "power1.max", "power1.currmax",
                     "power1.on", "board.5v", "board.3v", "board.temp", "board.uptime"]


REFUSED = [
    (["log", "--interval", "0"], 'bad --interval "0": must be more than zero'),
    (["log", "--interval", "10m"], 'bad --interval "10m": "m" could be minutes or milliseconds: write min or ms'),
    (["log", "--interval", "fast"], 'bad --interval "fast": expected a number with a unit us, ms, s, min, h or d '
                                    '(none: seconds), such as 100ms or 2h'),
    (["log", "--interval", "500us"], 'bad --interval "500us": shorter than 1ms, faster than the board can be read'),
    (["log", "--duration", "-5s"], 'bad --duration "-5s": expected a number with a unit'),
    (["log", "--duration", "1s", "--interval", "300ms"], "--duration 1s is not a whole number of --interval 300ms"),
    (["log", "--duration", "400d"], 'bad --duration "400d": longer than 366 days'),
    (["log", "--what", "analog,heater"], 'bad --what "analog,heater": "heater" is none of analog, power, digital, '
                                         'board'),
    (["log", "--format", "xml"], 'bad --format "xml": expected csv or jsonl'),
    (["log", "-o", ""], "-o needs a file name"),
    (["log", "--json"], "log writes --format csv or jsonl, not --json"),
    (["log", "now"], 'unexpected argument "now" after log'),
    (["get", "--duration", "5s"], "--duration, --what, -o and --format belong to log"),
    (["monitor", "--interval", "100ms"], 'bad --interval "100ms": expected seconds from 0.001 to 86400'),
]


@pytest.mark.parametrize("args,message", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_refused_before_anything_is_written(args, message, tmp_path):
    out = tmp_path / "never.csv"
    r = run(*args, *(["-o", str(out)] if "-o" not in args and args[0] == "log" else []), port="sim:slot=5")
    # With --json the refusal is also the error document on standard output, as for every command.
    assert (r.rc, r.out) == (2, json.dumps({"error": {"message": message}}, separators=(",", ":")) + "\n"
                             if "--json" in args else "")
    assert r.err.startswith("tavlo: " + message), r.err
    assert not out.exists()


def test_a_file_that_cannot_be_written(tmp_path):
    r = run("log", "--duration", "1s", "-o", str(tmp_path / "no" / "run.csv"))
    assert (r.rc, r.err) == (1, f'tavlo: cannot write "{tmp_path}/no/run.csv": No such file or directory\n')


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_stop_signal_flushes_and_ends_cleanly(sig, tmp_path):
    out = tmp_path / "run.csv"
    proc = start_log(["--interval", "50ms", "-o", str(out)], on_shared_bus("sim:slot=5"), {})
    wait_for_rows(out, 5)
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=10)
    assert (proc.returncode, err) == (0, "")
    rows, comments = read_back(out)
    assert comments[-1] == f"# stopped by a signal after {len(rows)} samples"
    assert [r["t_s"] for r in rows] == [f"{k * 0.05:.3f}" for k in range(len(rows))]


def test_missed_intervals_are_counted_never_stretched(tmp_path):
    out = tmp_path / "run.csv"
    proc = start_log(["--interval", "20ms", "--duration", "2s", "-o", str(out)], on_shared_bus("sim:slot=5"), {})
    wait_for_rows(out, 5)
    proc.send_signal(signal.SIGSTOP)  # the computer too busy for half a second
    time.sleep(0.5)
    proc.send_signal(signal.SIGCONT)
    _, err = proc.communicate(timeout=10)
    rows, comments = read_back(out)
    missed = int(comments[-1].split("# missed: ")[1].split(" ")[0])
    assert comments[-1] == f"# missed: {missed} intervals of 20ms could not be kept (no row for them)"
    assert proc.returncode == 1 and err == f"tavlo: log: {missed} intervals could not be kept\n"
    assert missed >= 20 and len(rows) + missed == 100
    # Every row stays on the grid of its schedule; the gap is where the intervals went.
    ks = [round(float(r["t_s"]) / 0.02) for r in rows]
    assert all(abs(float(r["t_s"]) - k * 0.02) < 1e-9 for r, k in zip(rows, ks))
    assert ks == sorted(set(ks)) and max(b - a for a, b in zip(ks, ks[1:])) > 20


def test_progress_on_a_terminal_only(tmp_path):
    # (Off a terminal nothing goes to standard error: the signal test above.)
    master, slave = pty.openpty()
    e = {k: v for k, v in os.environ.items() if k not in ("KORVAN_PORT", "TAVLO_SLOT")}
    e["KORVAN_PORT"] = on_shared_bus("sim:slot=5")
    proc = subprocess.Popen([TAVLO, "log", "--interval", "100ms", "--duration", "1500ms", "-o",
                             str(tmp_path / "tty.csv")], env=e, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    assert proc.wait(timeout=10) == 0
    text = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        text += chunk
    os.close(master)
    text = text.decode()
    assert "tavlo log: 15 samples, 0 missed, 0:00:00 left" in text, text
    assert "\rtavlo log: " in text
