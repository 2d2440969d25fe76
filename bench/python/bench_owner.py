#!/usr/bin/python3
"""A package read (board.analog[1].voltage) through the tavlo-scpid that owns the bus, against the same read
directly on a bus nobody owns, in one run (batches alternated)."""
from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import signal
import socket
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


def cpu_ns(pid: int) -> int:
    """The time the process's main thread (the server's event loop) has run on a processor, in ns."""
    return int(pathlib.Path(f"/proc/{pid}/schedstat").read_text().split()[0])


def echo_round_trips(number: int) -> tuple[float, float]:
    """The floor of any request to another process on this machine: 8 bytes to a forked echo process and back over
    a socket pair; (wall-clock, processor time of both) in us per round trip."""
    mine, theirs = socket.socketpair()
    pid = os.fork()
    if pid == 0:
        mine.close()
        while data := theirs.recv(64):
            theirs.sendall(data)
        os._exit(0)
    theirs.close()
    wall, thread, echo = time.perf_counter(), time.thread_time_ns(), cpu_ns(pid)
    for _ in range(number):
        mine.sendall(b"12345678")
        mine.recv(64)
    used = time.thread_time_ns() - thread + cpu_ns(pid) - echo
    wall = time.perf_counter() - wall
    mine.close()
    os.waitpid(pid, 0)
    return wall / number * 1e6, used / number / 1e3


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
    # Processor time per read: this thread's, and for the owner the server's loop's too; the waits for a processor
    # of a machine busy with other work are not in it.
    cpu: dict[str, list[float]] = {"direct": [], "owner": []}
    floor: list[tuple[float, float]] = []
    try:
        for mode, port in ports.items():
            with tavlo.open(port=port, slot=5) as board:
                board.analog[1].voltage = 1.5
                assert ("through tavlo-scpid" in board.port) == (mode == "owner"), board.port
        # Wall-clock time: through the owner the work is shared with the server's process and the socket's wake-ups,
        # which the thread's own CPU time would leave out. The batches alternate, so both see the same machine.
        for _ in range(args.repeat):
            floor.append(echo_round_trips(args.number))
            for mode, port in ports.items():
                with tavlo.open(port=port, slot=5) as board:
                    channel = board.analog[1]
                    assert channel.voltage == 1.5
                    timer = timeit.Timer(lambda: channel.voltage, timer=time.perf_counter)
                    server_before, thread_before = cpu_ns(server.pid), time.thread_time_ns()
                    times[mode].append(timer.timeit(number=args.number) / args.number * 1e6)
                    used = time.thread_time_ns() - thread_before
                    if mode == "owner":
                        used += cpu_ns(server.pid) - server_before
                    cpu[mode].append(used / args.number / 1e3)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)
        for port in ports.values():
            name = port.split("=", 1)[1].split(",", 1)[0]
            pathlib.Path(f"/dev/shm/korvan-sim-{os.geteuid()}-{name}").unlink(missing_ok=True)

    direct_us = statistics.median(times["direct"])
    owner_us = statistics.median(times["owner"])
    direct_cpu = statistics.median(cpu["direct"])
    owner_cpu = statistics.median(cpu["owner"])
    print(f"python {sys.version.split()[0]}, {args.repeat} x {args.number} reads each, medians; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} processors:")
    print("                                         wall clock   processor (this thread + the server's loop)")
    print(f"  board.analog[1].voltage directly     : {direct_us:8.2f} us  {direct_cpu:8.2f} us per read")
    print(f"  board.analog[1].voltage through owner: {owner_us:8.2f} us  {owner_cpu:8.2f} us per read "
          "(goal: at most 50 us)")
    print(f"  ratio owner / direct                 : {owner_us / direct_us:8.2f}     {owner_cpu / direct_cpu:8.2f}")
    floor_us = statistics.median(f[0] for f in floor)
    floor_cpu = statistics.median(f[1] for f in floor)
    print(f"  the floor: 8 bytes to an echo process and back: {floor_us:8.2f} us  {floor_cpu:8.2f} us per round trip")
    return 0 if owner_us <= 50 else 1


if __name__ == "__main__":
    sys.exit(main())
