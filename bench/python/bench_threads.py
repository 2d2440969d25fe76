#!/usr/bin/python3
"""Two threads sharing one board: a writer setting a voltage and a reader reading another, for a while.

Prints how many calls each got and their ratio: with the package's lock passing
to the waiting thread at each release, neither side starves the other.
"""
from __future__ import annotations

import argparse
import sys
import threading
import time


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", default="sim", help="KORVAN_PORT text (default: a private simulated bus)")
    parser.add_argument("--slot", default="5")
    parser.add_argument("--seconds", type=float, default=2.0, help="how long both run")
    args = parser.parse_args()

    import tavlo

    counts = {"writes": 0, "reads": 0}
    stop = threading.Event()
    start = threading.Barrier(3)
    with tavlo.open(port=args.port, slot=args.slot) as board:
        def writer() -> None:
            channel = board.analog[1]
            start.wait()
            n = 0
            while not stop.is_set():
                channel.voltage = (n % 100) / 10
                n += 1
            counts["writes"] = n

        def reader() -> None:
            channel = board.analog[2]
            start.wait()
            n = 0
            while not stop.is_set():
                channel.voltage
                n += 1
            counts["reads"] = n

        threads = [threading.Thread(target=writer), threading.Thread(target=reader)]
        for t in threads:
            t.start()
        start.wait()
        time.sleep(args.seconds)
        stop.set()
        for t in threads:
            t.join()
    writes, reads = counts["writes"], counts["reads"]
    ratio = max(writes, reads) / max(1, min(writes, reads))
    print(f"python {sys.version.split()[0]}, port {args.port!r}, a writer and a reader on one board for "
          f"{args.seconds:g} s:")
    print(f"  writes (set and read back): {writes:8d}")
    print(f"  reads                     : {reads:8d}")
    print(f"  larger / smaller          : {ratio:8.2f} (goal: at most 3; a write is two exchanges and more work)")
    return 0 if ratio <= 3 else 1


if __name__ == "__main__":
    sys.exit(main())
