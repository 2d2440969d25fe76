#!/usr/bin/python3
"""`tavlo log` of the whole board at 100 samples a second through the tavlo-scpid that owns the bus, in one run:
alone, while 16 SCPI clients query at a lab's pace (--rate queries a second each), and while they query without
pause; the intervals missed and the processor time per sample of the logger and of the server. --seconds 600 is
the full 10 minutes."""
from __future__ import annotations

import argparse
import csv
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
import time

CLIENTS = 16


def start_server(program: str, port: str, folder: str) -> tuple[subprocess.Popen, int]:
    env = dict(os.environ, KORVAN_PORT=port, TAVLO_SOCKET_DIR=folder)
    env.pop("TAVLO_SLOT", None)
    server = subprocess.Popen([program, "--listen", "127.0.0.1:0", "--no-vxi11"], stderr=subprocess.PIPE, env=env,
                              text=True)
    assert server.stderr is not None
    for line in server.stderr:
        if "listening on 127.0.0.1:" in line:
            threading.Thread(target=server.stderr.read, daemon=True).start()  # drained: the log never blocks it
            return server, int(line.split("listening on 127.0.0.1:")[1].split()[0].rstrip(",)"))
    raise RuntimeError("tavlo-scpid did not start")


def cpu_s(pid: int) -> float:
    """User and system time of a process (all its threads), seconds."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def client(port: int, stop: threading.Event, counts: list[int], index: int, rate: float) -> None:
    """One SCPI client asking the whole board's outputs and its temperature, rate times a second (0: one query
    after another)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        f = s.makefile("rw", newline="\n")
        start = time.monotonic()
        while not stop.is_set():
            if rate:
                stop.wait(max(0.0, start + counts[index] / rate - time.monotonic()))
            f.write("ANAL:VOLT? (@1:8);:POW:VOLT? (@1:4);:MEAS:TEMP?\n")
            f.flush()
            f.readline()
            counts[index] += 1


def log_run(tavlo: str, env: dict[str, str], seconds: int, out: pathlib.Path, server_pid: int) -> dict[str, float]:
    start_server_cpu = cpu_s(server_pid)
    before = os.times()
    proc = subprocess.run([tavlo, "log", "--interval", "10ms", "--duration", f"{seconds}s", "-o", str(out)], env=env,
                          stderr=subprocess.PIPE, text=True)
    after = os.times()
    with open(out, newline="") as f:
        lines = f.read().splitlines()
    rows = list(csv.DictReader(line for line in lines if not line.startswith("#")))
    missed = 0
    for line in lines:
        if line.startswith("# missed: "):
            missed = int(line.split()[2])
    if proc.returncode not in (0, 1):
        raise RuntimeError(f"tavlo log failed: {proc.stderr}")
    samples = len(rows)
    logger_cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return {"samples": samples, "missed": missed, "columns": len(rows[0]) if rows else 0,
            "logger_us": logger_cpu / max(samples, 1) * 1e6,
            "server_us": (cpu_s(server_pid) - start_server_cpu) / max(samples, 1) * 1e6}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--scpid", default=os.environ.get("TAVLO_SCPID", "tavlo-scpid"))
    parser.add_argument("--tavlo", default=os.environ.get("TAVLO_BIN", "tavlo"))
    parser.add_argument("--seconds", type=int, default=20, help="length of each run (600: the full 10 minutes)")
    parser.add_argument("--rate", type=float, default=10, help="queries a second of each paced client")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="tavlo-bench-socket-")
    bus = f"bench-logger-{os.getpid()}"
    port = f"sim:shared={bus},slot=5"
    server, scpi_port = start_server(args.scpid, port, folder)
    env = dict(os.environ, KORVAN_PORT=port, TAVLO_SOCKET_DIR=folder)
    env.pop("TAVLO_SLOT", None)
    runs: list[tuple[str, dict[str, float], float]] = []
    try:
        runs.append(("alone", log_run(args.tavlo, env, args.seconds, pathlib.Path(folder) / "alone.csv", server.pid),
                     0))
        for name, rate in ((f"{CLIENTS} clients, {args.rate:g} queries/s each", args.rate),
                           (f"{CLIENTS} clients without pause", 0.0)):
            stop = threading.Event()
            counts = [0] * CLIENTS
            threads = [threading.Thread(target=client, args=(scpi_port, stop, counts, i, rate))
                       for i in range(CLIENTS)]
            for t in threads:
                t.start()
            t0 = time.monotonic()
            try:
                r = log_run(args.tavlo, env, args.seconds, pathlib.Path(folder) / "busy.csv", server.pid)
            finally:
                stop.set()
                for t in threads:
                    t.join(10)
            runs.append((name, r, sum(counts) / (time.monotonic() - t0)))
    finally:
        server.terminate()
        server.wait(10)
        shutil.rmtree(folder, ignore_errors=True)
        pathlib.Path(f"/dev/shm/korvan-sim-{os.getuid()}-{bus}").unlink(missing_ok=True)

    print(f"tavlo log --interval 10ms --duration {args.seconds}s of the whole board ({runs[0][1]['columns']} "
          "columns) through tavlo-scpid on the simulated bus")
    alone = runs[0][1]
    for name, r, queries in runs:
        print(f"  {name:34s} {r['samples']:6d} samples, {r['missed']:4d} missed intervals, CPU per sample: "
              f"logger {r['logger_us']:6.1f} us ({r['logger_us'] / alone['logger_us']:.2f}x), "
              f"server {r['server_us']:7.1f} us" + (f", clients' queries {queries:.0f}/s" if queries else ""))
    print(f"  load average of the machine: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    return 0 if all(r["missed"] == 0 for _, r, _ in runs[:2]) else 1


if __name__ == "__main__":
    raise SystemExit(main())
