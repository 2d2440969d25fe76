"""Threads sharing a board: every call is whole, never interleaved with another thread's."""
from __future__ import annotations

import threading

import pytest

import tavlo

ROUNDS = 300


def test_threads_sharing_a_board_never_see_a_torn_call(board: tavlo.Board) -> None:
    failures: list[str] = []
    start = threading.Barrier(5)

    def setter(number: int) -> None:
        channel = board.analog[number]
        start.wait()
        try:
            for i in range(ROUNDS):
                value = round(number - 1 + (i % 100) / 100, 2)
                channel.voltage = value
                got = channel.voltage
                if got != value:
                    failures.append(f"analog {number}: set {value}, read {got}")
        except Exception as error:  # a torn query shows as a sequence error or a wrong reply
            failures.append(f"analog {number}: {error}")

    def reader() -> None:
        start.wait()
        try:
            for _ in range(ROUNDS):
                if board.identity.firmware_version != (1, 5) or board.capabilities.digital != 8:
                    failures.append("identity or capabilities torn")
        except Exception as error:
            failures.append(f"reader: {error}")

    threads = [threading.Thread(target=setter, args=(n,)) for n in range(1, 5)]
    threads.append(threading.Thread(target=reader))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []


def test_the_lock_passes_to_the_waiting_thread_at_release() -> None:
    from tavlo._session import FairLock
    lock = FairLock()
    order: list[str] = []
    lock.acquire()
    waiting = threading.Thread(target=lambda: (lock.acquire(), order.append("waiter"), lock.release()))
    waiting.start()
    while not lock._waiters:  # the other thread is queued
        pass
    lock.release()
    lock.acquire()  # taken back at once: the waiter goes first all the same
    order.append("owner")
    lock.release()
    waiting.join(timeout=10)
    assert order == ["waiter", "owner"]
    with lock, lock:  # re-entrant
        pass
    with pytest.raises(RuntimeError):
        lock.release()
