#!/usr/bin/python3
"""A package read (board.analog[1].voltage) through the tavlo-scpid that owns the bus, against the same read
directly on a bus nobody owns, in one run (batches alternated)."""
from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import timeit


def start_server(program: str, port: str, folder: str) -> subprocess.Popen:
    env = dict(os.environ, KORVAN_PORT=port, TAVLO_SOCKET_DIR=folder)
    env.pop("TAVLO_SLOT", None)
    server = subprocess.Popen([program, "--listen", "127.0.0.1:0", "--no-vxi11"], stderr=subprocess.PIPE, env=env,
                              text=True)
    assert server.stderr is not None
    for line in server.stderr:
        if "listening on 127.0.0.1:" in line:
            # Its log goes on (a line per write): drained so the pipe never blocks it.
            threading.Thread(target=server.stderr.read, daemon=True).start()
            return server
    raise RuntimeError("tavlo-scpid did not start")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--scpid", default=os.environ.get("TAVLO_SCPID", "tavlo-scpid"), help="tavlo-scpid program")
    parser.add_argument("--number", type=int, default=2000, help="reads per timed batch")
    parser.add_argument("--repeat", type=int, default=11, help="batches of each, taken in turns")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="tavlo-bench-socket-")
    os.environ["TAVLO_SOCKET_DIR"] = folder  # both look there; only the owned bus has a socket
    tag = os.getpid()
    ports = {"direct": f"sim:shared=bench-py-direct-{tag},slot=5", "owner": f"sim:shared=bench-py-owner-{tag},slot=5"}
    server = start_server(args.scpid, ports["owner"], folder)
    import tavlo

    times: dict[str, list[float]] = {"direct": [], "owner": []}
    try:
        for mode, port in ports.items():
            with tavlo.open(port=port, slot=5) as board:
                board.analog[1].voltage = 1.5
                assert ("through tavlo-scpid" in board.port) == (mode == "owner"), board.port
        # Wall-clock time: through the owner the work is shared with the server's process and the socket's wake-ups,
        # which the thread's own CPU time would leave out. The batches alternate, so both see the same machine.
        for _ in range(args.repeat):
            for mode, port in ports.items():
                with tavlo.open(port=port, slot=5) as board:
                    channel = board.analog[1]
                    assert channel.voltage == 1.5
                    timer = timeit.Timer(lambda: channel.voltage, timer=time.perf_counter)
                    times[mode].append(timer.timeit(number=args.number) / args.number * 1e6)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)
        for port in ports.values():
            name = port.split("=", 1)[1].split(",", 1)[0]
            pathlib.Path(f"/dev/shm/korvan-sim-{os.geteuid()}-{name}").unlink(missing_ok=True)

    direct_us = statistics.median(times["direct"])
    owner_us = statistics.median(times["owner"])
    print(f"python {sys.version.split()[0]}, {args.repeat} x {args.number} reads each, medians of wall-clock time:")
    print(f"  board.analog[1].voltage directly     : {direct_us:8.2f} us per read")
    print(f"  board.analog[1].voltage through owner: {owner_us:8.2f} us per read (goal: at most 50 us)")
    print(f"  ratio owner / direct                 : {owner_us / direct_us:8.2f}")
    return 0 if owner_us <= 50 else 1


if __name__ == "__main__":
    sys.exit(main())
