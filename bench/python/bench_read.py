#!/usr/bin/python3
"""Cost of a package read (board.analog[1].voltage) against a bare ctypes TAVLO_GetAnalogVolt call, in one run."""
from __future__ import annotations

import argparse
import ctypes
import statistics
import sys
import time
import timeit


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", default="sim", help="KORVAN_PORT text (default: a private simulated bus)")
    parser.add_argument("--slot", default="5")
    parser.add_argument("--number", type=int, default=20000, help="calls per timed batch")
    parser.add_argument("--repeat", type=int, default=15, help="batches of each, taken in turns")
    args = parser.parse_args()

    import tavlo
    from tavlo import _session  # the very CDLL the package drives, declared as a ctypes user would

    with tavlo.open(port=args.port, slot=args.slot) as board:
        board.analog[1].voltage = 1.5
        get = _session._tavlo.TAVLO_GetAnalogVolt
        get.restype = ctypes.c_int32
        get.argtypes = [ctypes.c_uint8, ctypes.POINTER(ctypes.c_double)]
        out = ctypes.c_double()

        def bare() -> None:
            if get(0, ctypes.byref(out)):
                raise RuntimeError("TAVLO_GetAnalogVolt failed")

        def package() -> None:
            board.analog[1].voltage

        bare()
        package()
        assert out.value == 1.5 and board.analog[1].voltage == 1.5
        times: dict[str, list[float]] = {"bare": [], "package": []}
        # The thread's CPU time, not the wall clock: on a shared machine the
        # waits for a core would swamp what is measured. The batches
        # alternate, so both see the same machine.
        for _ in range(args.repeat):
            for name, fn in (("bare", bare), ("package", package)):
                timer = timeit.Timer(fn, timer=time.thread_time)
                times[name].append(timer.timeit(number=args.number) / args.number * 1e9)

    bare_ns = statistics.median(times["bare"])
    package_ns = statistics.median(times["package"])
    print(f"python {sys.version.split()[0]}, port {args.port!r}, {args.repeat} x {args.number} calls each, "
          "medians of thread CPU time:")
    print(f"  bare ctypes TAVLO_GetAnalogVolt : {bare_ns:8.0f} ns per read")
    print(f"  board.analog[1].voltage         : {package_ns:8.0f} ns per read")
    print(f"  added by the package            : {package_ns - bare_ns:8.0f} ns per read (goal: at most 1000 ns)")
    print(f"  ratio package / bare            : {package_ns / bare_ns:8.2f}")
    return 0 if package_ns - bare_ns <= 1000 else 1


if __name__ == "__main__":
    sys.exit(main())
