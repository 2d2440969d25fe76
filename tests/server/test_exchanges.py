# What an SCPI command costs on the bus, from the adapter's trace: once the board is known a setting is its write
# alone; a value beyond the board's limits is refused with nothing written; a card pulled and put back is read
# again before the next setting is checked.
import re

from conftest import ask, read_line

_EXCHANGE = re.compile(r" (write|query) W=\[([0-9A-F ]*)\].* status=(\d+)")
NO_ERROR = '0,"No error"'


class Bus:
    """The exchanges in the trace since the last call, as "write 09 7B 00" or "query 38"."""

    def __init__(self, path):
        self.path, self.seen = path, 0

    def taken(self):
        lines = self.path.read_text().splitlines() if self.path.exists() else []
        new, self.seen = lines[self.seen:], len(lines)
        out = []
        for line in new:
            m = _EXCHANGE.search(line)
            assert m, line
            out.append(f"{m.group(1)} {m.group(2)}" + ("" if m.group(3) == "0" else " failed"))
        return out


def traced_server(start_server, tmp_path, port):
    trace = tmp_path / "trace"
    server = start_server("--slot", "5", korvan_port=port, env={"KORVAN_TRACE": str(trace)})
    return server, Bus(trace)


def query(sock, line):
    """(reply or None, the error queue's head): a failed query sends no reply."""
    sock.sendall((line + "\nSYST:ERR?\n").encode())
    first = read_line(sock)
    if re.match(r'-?\d+,"', first):
        return None, first
    return first, read_line(sock)


def test_a_setting_is_its_write_once_the_board_is_known(start_server, tmp_path):
    server, bus = traced_server(start_server, tmp_path, "sim:slot=5")
    with server.connect() as sock:
        assert ask(sock, "ANAL:VOLT 1,(@1);*OPC?") == "1"
        bus.taken()
        # 1.23 V is 123 steps of 10 mV; power 2 on is 0xFF for channel byte 1; contact 3 closed is mask 0x04.
        for command, exchanges in [("ANAL:VOLT 1.23,(@1)", ["write 09 7B 00"]),
                                   ("POW:STAT ON,(@2)", ["write 36 FF 01"]),
                                   ("ROUT:CLOS (@3)", ["write 37 04 04"]),
                                   ("ANAL:VOLT? (@1)", ["query 09"])]:
            reply, error = query(sock, command)
            assert (reply is None, error) == ("?" not in command, NO_ERROR), command
            assert bus.taken() == exchanges, command


def test_a_value_beyond_the_board_is_refused_before_any_write(start_server, tmp_path):
    server, bus = traced_server(start_server, tmp_path, "sim:slot=5")
    with server.connect() as sock:
        assert ask(sock, "POW:VOLT 5,(@1);*OPC?") == "1"
        bus.taken()
        for command in ["POW:VOLT 30.01,(@1)", "POW:CURR 3.001,(@1)", "ANAL:VOLT -10.01,(@1)", "ANAL:VOLT 1,(@9)"]:
            sock.sendall((command + "\n").encode())
            assert ask(sock, "SYST:ERR?").startswith('-222,"Data out of range;'), command
            assert [x for x in bus.taken() if not x.startswith("query")] == [], command


def test_a_pulled_card_is_read_again_when_it_is_back(start_server, tmp_path):
    # The card goes after 8 exchanges and is back, restarted, after 3 more.
    server, bus = traced_server(start_server, tmp_path, "sim:slot=5,pull=8:3")
    with server.connect() as sock:
        assert ask(sock, "ANAL:VOLT 1,(@1);*OPC?") == "1"
        assert bus.taken() == ["query 38", "query 39", "query 3A", "query 11", "query 19", "write 09 64 00"]
        replies = [query(sock, "ANAL:VOLT? (@1)") for _ in range(5)]
        assert [r for r, _ in replies] == ["1.00", "1.00", None, None, None], replies
        assert all(e.startswith("3,") for _, e in replies[2:]), replies
        # After the first failure the card's properties are no longer known: the next queries read them first.
        assert bus.taken() == ["query 09"] * 2 + ["query 09 failed", "query 38 failed", "query 38 failed"]
        # Back: nothing kept of the card before is trusted.
        sock.sendall(b"ANAL:VOLT 2,(@1)\n")
        assert ask(sock, "SYST:ERR?") == NO_ERROR
        assert bus.taken() == ["query 38", "query 39", "query 3A", "query 11", "query 19", "write 09 C8 00"]
