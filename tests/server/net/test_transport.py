# tavlo-scpid's connections as TCP sees them: every front end's sockets have keepalive (a peer that vanished is
# noticed within about a minute), and what one client address may hold is capped over all front ends.
import ctypes
import os
import re
import socket

import pytest

from conftest import ask, read_line, wait_for

SYS_PIDFD_GETFD = 438
libc = ctypes.CDLL(None, use_errno=True)


def ports(server):
    """The raw, VXI-11 core and abort, and HTTP ports, from the start-up lines."""
    assert wait_for(lambda: "web page on http://" in server.stderr()), server.stderr()
    log = server.stderr()
    core, abort = map(int, re.search(r"VXI-11 core channel on port (\d+), abort channel on port (\d+)", log).groups())
    http = int(re.search(r"web page on http://127\.0\.0\.1:(\d+)/", log).group(1))
    return {"raw": server.port, "vxi11 core": core, "vxi11 abort": abort, "http": http}


def server_socket(pid, server_port, client_port):
    """A duplicate of the server's own socket of the connection from client_port, or None while it has none."""
    inode = None
    for line in open(f"/proc/{pid}/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        local, remote, state = fields[1], fields[2], fields[3]
        if (int(local.split(":")[1], 16) == server_port and int(remote.split(":")[1], 16) == client_port
                and state == "01" and fields[9] != "0"):  # established, and a socket of a process
            inode = fields[9]
    if inode is None:
        return None
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
                pidfd = os.pidfd_open(pid)
                try:
                    dup = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(fd), 0)
                finally:
                    os.close(pidfd)
                if dup < 0:
                    pytest.skip("pidfd_getfd: " + os.strerror(ctypes.get_errno()))
                return socket.socket(fileno=dup)
        except FileNotFoundError:
            pass
    return None


def test_every_connection_has_keepalive_noticing_a_vanished_peer_within_a_minute(start_server):
    server = start_server("--http", "127.0.0.1:0")
    for name, port in ports(server).items():
        with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
            found = []
            assert wait_for(lambda: found.append(server_socket(server.proc.pid, port, client.getsockname()[1]))
                            or found[-1] is not None), name
            with found[-1] as s:
                options = (s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                           s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                           s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                           s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT))
            # 30 s of silence, then 3 probes 10 s apart: a peer that is gone is noticed after 60 s.
            assert options == (1, 30, 10, 3), name


def connect_from(address, port):
    """A connection from address (any of 127.0.0.0/8 reaches the loopback listener), another client host."""
    s = socket.socket()
    s.bind((address, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def test_one_address_cannot_take_every_raw_place(start_server):
    server = start_server("--max-per-address", "3")
    mine = [connect_from("127.0.0.1", server.port) for _ in range(3)]
    for s in mine:
        assert ask(s, "*OPC?") == "1"
    refused = connect_from("127.0.0.1", server.port)
    assert read_line(refused) == '-310,"System error; too many clients"'
    other = connect_from("127.0.0.2", server.port)
    assert ask(other, "*IDN?").startswith("TAVLO,")
    assert wait_for(lambda: "refused: its address holds 3 connections already (--max-per-address)"
                    in server.stderr())
    # A place given back is free again for that address.
    mine.pop().close()
    assert wait_for(lambda: ask(connect_from("127.0.0.1", server.port), "*OPC?") == "1")
    for s in mine + [refused, other]:
        s.close()

