# A log nobody reads: with standard error a full pipe, the server still serves its clients and its watchdog
# still trips; one client's flood of bad commands is summed up in the log, not written line by line.
import os
import re
import socket
import subprocess
import threading
import time

from conftest import SERVER, read_line
from test_protection import ALL_OFF, SWITCH_ON, bus, needs_cli, states  # noqa: F401

FLOOD = 20000


def fill(write_fd):
    """Fills the pipe through a second, non-blocking open of its write end (the server's stays blocking)."""
    filler = os.open(f"/proc/self/fd/{write_fd}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        for size in (4096, 1):
            while True:
                try:
                    os.write(filler, b"\n" * size)
                except BlockingIOError:
                    break
    finally:
        os.close(filler)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


@needs_cli
def test_a_full_standard_error_blocks_neither_clients_nor_the_watchdog(bus):  # noqa: F811
    r, w = os.pipe()
    env = {k: v for k, v in os.environ.items() if k != "TAVLO_SLOT"}
    env["KORVAN_PORT"] = bus
    proc = subprocess.Popen([SERVER, "--listen", "127.0.0.1:0", "--no-vxi11", "--watchdog", "2"], stderr=w, env=env)
    log = b""
    try:
        while not (m := re.search(rb"listening on 127\.0\.0\.1:(\d+)", log)):
            chunk = os.read(r, 4096)
            assert chunk, log
            log += chunk
        port = int(m.group(1))
        fill(w)
        # From here every write to standard error blocks until the test reads again.
        flood = connect(port)
        flood.sendall(f"{SWITCH_ON};:POW:STAT?\n".encode())
        assert read_line(flood, 30) == "1,1,1,1"
        sender = threading.Thread(target=flood.sendall, args=(b"BOGUS\n" * FLOOD + b"*OPC?\n",))
        sender.start()
        other = connect(port)
        other.sendall(b"*IDN?\n")
        assert read_line(other, 30).startswith("TAVLO,")
        assert read_line(flood, 30) == "1"  # every bad line was taken, the log full or not
        sender.join()
        # Silence: the 2 s watchdog trips. The server owns the bus, so a client looks, once, after a generous
        # bound for a loaded machine (its command would restart a watchdog that had not tripped).
        time.sleep(5)
        other.sendall(b"OUTP:PROT:TRIP?;CAUS?;:POW:STAT?\n")
        assert read_line(other, 30) == "1;WDOG;0,0,0,0"
        flood.close()
        other.close()
    finally:
        # Read again: the lines queued meanwhile arrive, the exit's included.
        chunks = []
        reader = threading.Thread(target=drain, args=(r, chunks))
        reader.start()
        proc.terminate()
        status = proc.wait(10)
        os.close(w)
        reader.join(10)
        os.close(r)
    text = (log + b"".join(chunks)).decode()
    assert status == 0, text
    assert states(bus) == ALL_OFF
    assert "tavlo-scpid: protection: tripped (WDOG: no command from any client for 2 s)" in text
    assert re.search(r"client 127\.0\.0\.1:\d+: error -113,\"Undefined header;BOGUS\"\n", text), text
    # Ten a second, the rest counted: far fewer than FLOOD lines.
    counts = [int(n) for n in re.findall(r"client 127\.0\.0\.1:\d+: (\d+) more errors? left out of the log "
                                         r"\(at most 10 a second per client\)\n", text)]
    logged = len(re.findall(r": error -113,", text))
    assert counts and sum(counts) + logged == FLOOD, text
    assert text.endswith("tavlo-scpid: stopped\n"), text[-2000:]


def drain(fd, chunks):
    while chunk := os.read(fd, 65536):
        chunks.append(chunk)
