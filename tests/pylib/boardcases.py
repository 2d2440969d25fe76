# The one table of board cases (tests/cases/board.json) and what every tool's run of it shares: which cases a tool
# takes, the buses each runs on, the names each tool gives a quantity, and the writes a bus trace shows.
import json
import os
import pathlib
import re

TABLE = pathlib.Path(os.environ.get("TAVLO_CASES", pathlib.Path(__file__).parents[1] / "cases" / "board.json"))
CASES = json.loads(TABLE.read_text())["cases"]
TOOLS = ("tavlo", "python", "scpi", "web")
# Every case runs on the simulated bus and on the fake i2c-dev kernel (default mapping); tavlo's and Python's also
# through the owner of each (owner.py).
BUSES = ("sim", "fake")

# A case's settings go out in one call of tavlo and Python; SCPI and the page take one setting per command, so
# a case of several settings is theirs only when the table says so.
def tools_of(case):
    return case.get("tools", TOOLS if len(case.get("set", {})) <= 1 else ("tavlo", "python"))


def cases_for(tool, buses=BUSES):
    """[(case, bus)] of the tool on each of buses, with their ids for pytest."""
    params = [(case, bus) for case in CASES if tool in tools_of(case) for bus in buses]
    return params, [f"{bus}: {case['name']}" for case, bus in params]


# Python's attribute of each quantity.
PYTHON_NAMES = {"volt": "voltage", "min": "minimum", "max": "maximum", "curr": "current", "currmax": "current_limit",
                "on": "on"}

# SCPI's header of each quantity, per kind.
SCPI_HEADERS = {
    "analog": {"volt": "ANAL:VOLT", "min": "ANAL:VOLT:LIM:LOW", "max": "ANAL:VOLT:LIM:UPP", "on": "ANAL:STAT"},
    "power": {"volt": "POW:VOLT", "min": "POW:VOLT:LIM:LOW", "max": "POW:VOLT:LIM:UPP", "curr": "POW:CURR",
              "currmax": "POW:CURR:LIM", "on": "POW:STAT"},
    "digital": {"on": "ROUT:CLOS"},
}


def scpi_setting(kind, channel, name, value):
    if kind == "digital":
        return f"ROUT:{'CLOS' if value else 'OPEN'} (@{channel})"
    if name == "on":
        value = "ON" if value else "OFF"
    return f"{SCPI_HEADERS[kind][name]} {value},(@{channel})"


def scpi_reading(kind, channel, name, reply):
    """A query's reply as the table writes the value: a number, or true/false for a state."""
    if name == "on":
        return reply == "1"
    return float(reply)


_WRITE = re.compile(r" write W=\[([0-9A-F ]*)\]")


def writes(trace):
    """The bytes of every write the bus trace shows."""
    trace = pathlib.Path(trace)
    if not trace.exists():
        return []
    return [m.group(1) for line in trace.read_text().splitlines() if (m := _WRITE.search(line))]
