# Runs of tavlo, each test on shared simulated buses of its own: every
# command in plain and JSON form, the refusals, injected faults, options and
# output errors.
import datetime
import json
import os
import subprocess

import jsonschema
import pytest

from conftest import TAVLO, on_shared_bus, run, validate

ANALOG_DEFAULT = {"volt": 0.0, "min": -10.0, "max": 10.0, "on": False}
POWER_DEFAULT = {"volt": 0.0, "curr": 0.0, "min": 0.0, "max": 30.0, "currmax": 3.0, "on": False}


# --- whole outputs, a command a case ----------------------------------------

# (arguments, board, the exact output; nothing on stderr)
PLAIN_OUTPUTS = [
    pytest.param(["get"], "sim:slot=5,analog=2,power=1,digital=2", (
        "analog        volt        min        max  on\n"
        "1           0.00 V   -10.00 V    10.00 V  off\n"
        "2           0.00 V   -10.00 V    10.00 V  off\n"
        "\n"
        "power         volt       curr        min        max    currmax  on\n"
        "1           0.00 V       0 mA     0.00 V    30.00 V    3000 mA  off\n"
        "\n"
        "digital  on\n"
        "1        off = a-c\n"
        "2        off = a-c\n"), id="get every kind"),
    pytest.param(["set", "power", "2", "volt=12.345", "curr=250.4mA", "max=15V", "on=on"], "sim:slot=5", (
        "power         volt       curr        min        max    currmax  on\n"
        "2          12.35 V     250 mA     0.00 V    15.00 V    3000 mA  on\n"), id="set reads back what the board took"),
    pytest.param(["set", "digital", "3", "on=1"], "sim:slot=5", "digital  on\n3        on  = b-c\n", id="set digital"),
    pytest.param(["info"], "sim:slot=5,freeze,uptime=63.71,na=3v", (
        "slot             5 (05h)\n"
        "product id       TAVLO laboratory output board, 8 analog, 4 power, 8 digital outputs\n"
        "product number   4711001\n"
        "firmware         1.05, 2026-11-20\n"
        "analog outputs   8, -10.00..10.00 V\n"
        "power outputs    4, 0.00..30.00 V, 3000 mA\n"
        "digital outputs  8\n"
        "5V supply        5.012 V\n"
        "3V supply        n/a\n"
        "temperature      25.00 \u00b0C\n"
        "uptime           63.710 s\n"
        "port             {port}\n"), id="info"),
]


def since_made(port):
    """The port part of info for a shared bus of this test: (plain text, JSON object), from the segment's birth."""
    name = on_shared_bus(port).split(",")[0].removeprefix("sim:shared=")
    segment = f"/dev/shm/korvan-sim-{os.geteuid()}-{name}"
    born = int(subprocess.run(["stat", "-c", "%W", segment], capture_output=True, text=True, check=True).stdout)
    made = datetime.datetime.fromtimestamp(born)
    iso = made.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return (f"simulated shared bus '{name}' (since {made:%H:%M})",
            {"kind": "simulated-shared", "name": name, "created": iso})


def same_but_port(actual, expected, port):
    """actual equals expected once {port} is the shared bus as the adapter made it."""
    plain, doc = since_made(port)
    return actual == expected.replace('"{port}"', json.dumps(doc, separators=(",", ":"))).replace("{port}", plain)


@pytest.mark.parametrize("args,port,out", PLAIN_OUTPUTS)
def test_plain_output(args, port, out):
    r = run(*args, port=port)
    assert (r.rc, r.err) == (0, ""), r
    assert same_but_port(r.out, out, port), r.out


# (arguments after --json, board, the exact output, the schema it follows)
JSON_OUTPUTS = [
    pytest.param(["get"], "sim:slot=5,analog=2,power=1,digital=2", (
        '{"slot":5,"analog":[{"channel":1,"volt":0.0,"min":-10.0,"max":10.0,"on":false},'
        '{"channel":2,"volt":0.0,"min":-10.0,"max":10.0,"on":false}],'
        '"power":[{"channel":1,"volt":0.0,"curr":0.0,"min":0.0,"max":30.0,"currmax":3.0,"on":false}],'
        '"digital":[{"channel":1,"on":false},{"channel":2,"on":false}]}\n'), "get", id="get every kind"),
    pytest.param(["set", "analog", "1,3", "volt=-1500mV", "min=-2", "on=1"], "sim:slot=5", (
        '{"slot":5,"analog":[{"channel":1,"volt":-1.5,"min":-2.0,"max":10.0,"on":true},'
        '{"channel":3,"volt":-1.5,"min":-2.0,"max":10.0,"on":true}]}\n'), "get", id="set several channels"),
    pytest.param(["info"], "sim:slot=5,freeze,uptime=63.71,na=temp,prodno=42,fwver=0x020A,date=2027-01-02", (
        '{"slot":5,"identity":{"product_id":"TAVLO laboratory output board, 8 analog, 4 power, 8 digital outputs",'
        '"product_number":42,"firmware_version":"2.10","firmware_date":"2027-01-02"},'
        '"capabilities":{"analog":{"count":8,"min":-10.0,"max":10.0},'
        '"power":{"count":4,"min":0.0,"max":30.0,"currmax":3.0},"digital":{"count":8}},'
        '"housekeeping":{"supply_5v":5.012,"supply_3v":3.301,"temperature_c":null},"uptime_s":63.7099609375,"port":"{port}"}\n'),
        "info", id="info"),
]


@pytest.mark.parametrize("args,port,out,schema", JSON_OUTPUTS)
def test_json_output(args, port, out, schema):
    r = run("--json", *args, port=port)
    assert r.rc == 0, r
    assert same_but_port(r.out, out, port), r.out
    validate(r.json(), schema)


# --- get -------------------------------------------------------------------

@pytest.mark.parametrize("args,kind,channels", [
    (["get", "analog"], "analog", [1, 2, 3, 4, 5, 6, 7, 8]),
    (["get", "analog", "1,3-5"], "analog", [1, 3, 4, 5]),
    (["get", "analog", "3", "1-2", "3"], "analog", [3, 1, 2]),
    (["get", "power", "4"], "power", [4]),
    (["get", "digital", "8,1"], "digital", [8, 1]),
])
def test_get_json_kinds_and_channels(args, kind, channels):
    r = run("--json", *args)
    assert r.rc == 0, r
    doc = r.json()
    validate(doc, "get")
    assert list(doc) == ["slot", kind]
    assert [c["channel"] for c in doc[kind]] == channels


# --- set -------------------------------------------------------------------

# Settings and readings of the board, the values read back or refused with nothing written, are the cases of
# the one table every tool runs: tests/cases/board.json (test_cases.py).


# --- refusals: status 2, nothing sent --------------------------------------

# What tavlo refuses in its own syntax (the board's rules are in tests/cases/board.json).
REFUSALS = [
    (["get", "volts"], 'unknown kind "volts": expected analog, power or digital'),
    (["set", "switch", "1", "on=1"], 'unknown kind "switch": expected analog, power or digital'),
    (["get", "power", "2-5"], "no power channel 5: the board has power channels 1..4"),
    (["set", "power", "1", "currmax=3001mA"],
     "power channel 1: currmax=3.001 A is outside the board's limits 0.000..3.000 A"),
    (["set", "analog", "1", "volt=1.5A"], 'bad unit in "1.5A": a voltage takes V or mV'),
    (["set", "power", "1", "curr=250mV"], 'bad unit in "250mV": a current takes A or mA'),
    (["set", "analog", "1", "volt=abc"], 'bad value "abc": expected a voltage such as 1.5, 1.5V or 1500mV'),
    (["set", "analog", "1", "on=yes"], 'bad state "yes": expected on, off, 1 or 0'),
    (["set", "digital", "1", "on=2"], 'bad state "2": expected on, off, 1 or 0'),
    (["set", "analog", "1", "curr=1"], 'unknown analog quantity "curr": expected volt, min, max, on'),
    (["set", "analog", "1", "volt=1", "volt=2"], "volt given twice"),
    (["set", "analog", "1"], "no setting given: expected NAME=VALUE, on or off"),
    (["set", "analog"], "set needs a CHANNEL after the kind"),
    (["set"], "set needs KIND CHANNEL NAME=VALUE..."),
    ([], "no command given (see tavlo --help)"),
    (["frob"], 'unknown command "frob" (see tavlo --help)'),
    (["info", "extra"], 'unexpected argument "extra" after info'),
    (["--slot", "256", "info"], 'bad slot "256": slots are 0..255'),
    (["--slot=5x", "info"], 'bad slot "5x": expected 0..255 as 123, 7Bh, 0x7B or 1111011b'),
    (["--bogus", "info"], "unknown option --bogus (see tavlo --help)"),
    (["info", "--port"], "--port needs a value"),
    (["--json=1", "info"], "--json takes no value"),
    (["get", "--count", "3"], "--interval and --count belong to monitor"),
    (["monitor", "--count", "0"], 'bad --count "0": expected a number of samples from 1'),
    (["monitor", "--interval=0"], 'bad --interval "0": expected seconds from 0.001 to 86400'),
    (["monitor", "--interval", "nan"], 'bad --interval "nan": expected seconds from 0.001 to 86400'),
    (["sim", "frob"], "sim needs reset, remove or set SETTING"),
    (["set", "analog", "1", "volt=1,5"], 'bad value "1,5": a decimal comma? write the number with a point, such as 1.5'),
]


@pytest.mark.parametrize("args,message", REFUSALS, ids=[" ".join(a) or "none" for a, _ in REFUSALS])
def test_refusal(args, message, tmp_path):
    trace = tmp_path / "trace"
    r = run(*args, env={"KORVAN_TRACE": str(trace)})
    assert (r.rc, r.out, r.err) == (2, "", f"tavlo: {message}\n")
    # Refused before anything is sent: the bus saw queries and probes only.
    lines = trace.read_text().splitlines() if trace.exists() else []
    assert [line for line in lines if " write " in line] == []


@pytest.mark.parametrize("args,message", REFUSALS[:12], ids=[" ".join(a) for a, _ in REFUSALS[:12]])
def test_refusal_json(args, message):
    r = run("--json", *args)
    assert (r.rc, r.err) == (2, f"tavlo: {message}\n")
    assert r.json() == {"error": {"message": message}}
    validate(r.json(), "error")


def test_tavlo_slot_bad():
    r = run("info", env={"TAVLO_SLOT": "0x1FF"})
    assert (r.rc, r.err) == (2, 'tavlo: TAVLO_SLOT: bad slot "0x1FF": slots are 0..255\n')


# --- boards and slots ------------------------------------------------------

def test_no_board():
    r = run("get", port="sim:slot=none")
    assert (r.rc, r.out, r.err) == (1, "", "tavlo: no board found in slots 0..255; use --slot N to name its slot\n")


def test_explicit_slot_without_board():
    r = run("--json", "--slot", "7", "get", "analog", "1", port="sim:slot=5")
    assert r.rc == 1
    err = r.json()["error"]
    validate(r.json(), "error")
    assert err["function"] == "TAVLO_GetAnalogCapability" and err["status"] == 3
    assert r.err == (f"tavlo: TAVLO_GetAnalogCapability failed with status 3: {err['message']} (I/O: {err['io_message']})\n"
                     "tavlo: no board in slot 7; `tavlo scan` lists the slots with a board\n")


@pytest.mark.parametrize("slot", ["123", "7Bh", "0x7B", "1111011b"])
def test_slot_forms(slot):
    r = run("--json", "get", "digital", "1", "--slot", slot, port="sim:slot=123")
    assert (r.rc, r.out) == (0, '{"slot":123,"digital":[{"channel":1,"on":false}]}\n')


def test_tavlo_slot_environment():
    r = run("--json", "get", "digital", "1", port="sim:slot=0x20", env={"TAVLO_SLOT": "20h"})
    assert (r.rc, r.out) == (0, '{"slot":32,"digital":[{"channel":1,"on":false}]}\n')


def test_scan():
    r = run("scan", port="sim:slot=9")
    assert (r.rc, r.out, r.err) == (0, "9\n", "")
    r = run("--json", "scan", port="sim:slot=9")
    assert (r.rc, r.out) == (0, '{"slots":[9]}\n')
    validate(r.json(), "scan")
    r = run("--json", "scan", port="sim:slot=none")
    assert (r.rc, r.out) == (0, '{"slots":[]}\n')
    validate(r.json(), "scan")


# --- off and monitor -------------------------------------------------------

def test_off_json():
    r = run("--json", "off", port="sim:slot=5,analog=1,power=1,digital=1")
    assert r.rc == 0, r
    assert r.json() == {"slot": 5, "analog": [{"channel": 1, **ANALOG_DEFAULT}],
                        "power": [{"channel": 1, **POWER_DEFAULT}], "digital": [{"channel": 1, "on": False}]}
    validate(r.json(), "get")


def test_monitor_plain_count_3():
    r = run("monitor", "--count", "3", "--interval", "0.05", port="sim:slot=5,freeze,uptime=10")
    assert (r.rc, r.err) == (0, "")
    lines = r.out.splitlines()
    assert len(lines) == 4
    assert lines[0] == ("time                          uptime_s   drift_ppm  supply_5v  supply_3v  temperature_c")
    for line in lines[1:]:
        # The drift shows from 10 s on (the uptime's 1/1024 s step would make it up before).
        assert line[24:] == "        10.000         n/a      5.012      3.301          25.00", line
        assert len(line[:24].rstrip()) == 24 and line[23] == "Z"


def test_monitor_drift_from_10_s_on():
    # A frozen clock: the board's time stands while this computer's runs, -1000000 ppm once it shows.
    r = run("--json", "monitor", "--count", "2", "--interval", "10", port="sim:slot=5,freeze,uptime=10", timeout=60)
    assert r.rc == 0, r
    assert [json.loads(line)["drift_ppm"] for line in r.out.splitlines()] == [None, -1000000.0]


def test_monitor_json_count_3():
    r = run("--json", "monitor", "--count=3", "--interval=0.05", port="sim:slot=5,na=5v")
    assert r.rc == 0, r
    docs = [json.loads(line) for line in r.out.splitlines()]
    assert len(docs) == 3
    for d in docs:
        validate(d, "monitor")
        assert (d["supply_5v"], d["supply_3v"], d["temperature_c"]) == (None, 3.301, 25.0)
    assert [d["drift_ppm"] for d in docs] == [None, None, None]  # shown from 10 s on
    assert docs[0]["uptime_s"] <= docs[1]["uptime_s"] <= docs[2]["uptime_s"]


# --- injected faults: status 1 with the failed call ------------------------

FAULTS = [
    ("sim:slot=5,fail=cmd:0x0A", ["get", "analog"], "TAVLO_GetAnalogVolt", 3, "simulated fault (fail=cmd:0x0A)"),
    # The setting reads only the channel's limits: the first transfer of 0x22 is the write.
    ("sim:slot=5,fail=cmd:0x22@1", ["set", "power", "1", "volt=1"], "TAVLO_SetPowerVolt", 3,
     "simulated fault (fail=cmd:0x22@1)"),
    ("sim:slot=5,fail=cmd:0x37@2", ["off"], "TAVLO_SetDigitalState", 3, "simulated fault (fail=cmd:0x37@2)"),
    ("sim:slot=5,fail=cmd:0x05", ["info"], "TAVLO_GetUptime", 3, "simulated fault (fail=cmd:0x05)"),
    ("sim:slot=5,fail=cmd:0x08@2", ["monitor", "--count", "3", "--interval", "0.01"], "TAVLO_GetTemp", 3,
     "simulated fault (fail=cmd:0x08@2)"),
    ("sim:slot=5,fail=Check", ["scan"], "TAVLO_Check", 7, "simulated fault (fail=Check)"),
    ("sim:slot=5,fail=Open", ["info"], "KORVAN_Open", 12, "simulated fault (fail=Open)"),
    ("sim:slot=5,fail=SetSlot", ["get"], "KORVAN_SetSlot", 12, "simulated fault (fail=SetSlot)"),
]


@pytest.mark.parametrize("port,args,function,status,io", FAULTS, ids=[f[0] for f in FAULTS])
def test_fault(port, args, function, status, io):
    r = run(*args, port=port)
    assert r.rc == 1, r
    assert r.err.startswith(f"tavlo: {function} failed with status {status}: "), r.err
    assert r.err.endswith(f" (I/O: {io})\n"), r.err
    j = run("--json", *args, port=port)
    assert j.rc == 1
    doc = json.loads(j.out.splitlines()[-1])
    validate(doc, "error")
    assert (doc["error"]["function"], doc["error"]["status"], doc["error"]["io_message"]) == (function, status, io)
    assert j.err == f"tavlo: {function} failed with status {status}: {doc['error']['message']} (I/O: {io})\n"


def test_empty_slot_says_what_to_do():
    # Slot 6 has no board: the failed call, then the remedy.
    for args in (["--slot", "6", "get", "analog", "1"], ["--slot=6", "info"]):
        r = run(*args)
        assert r.rc == 1, r
        lines = r.err.splitlines()
        assert lines[0].endswith("(I/O: simulated SLX bus: slot 06h is empty)"), r.err
        assert lines[1:] == ["tavlo: no board in slot 6; `tavlo scan` lists the slots with a board"]
    # A board that is there but fails gets no such line.
    r = run("get", "analog", port="sim:slot=5,fail=cmd:0x0A")
    assert r.rc == 1 and len(r.err.splitlines()) == 1, r


def test_bad_port_text():
    r = run("info", port="nonsense")
    assert r.rc == 1
    assert r.err.startswith("tavlo: KORVAN_Open failed with status 4: ")


# --- options ---------------------------------------------------------------

@pytest.mark.parametrize("args", [
    ["--json", "--port", "sim:slot=7", "get", "digital", "2"],
    ["get", "digital", "2", "--json", "--port=sim:slot=7"],
    ["get", "--port", "sim:slot=7", "digital", "--json", "2"],
    ["--json", "--slot=7", "--port=sim:slot=7", "--", "get", "digital", "2"],
])
def test_options_anywhere(args):
    r = run(*args, port="sim:slot=none")
    assert (r.rc, r.out) == (0, '{"slot":7,"digital":[{"channel":2,"on":false}]}\n'), r


def test_double_dash_makes_words_of_dashes():
    r = run("get", "--", "--json")
    assert (r.rc, r.err) == (2, 'tavlo: unknown kind "--json": expected analog, power or digital\n')


def test_negative_values_need_no_double_dash():
    r = run("--json", "set", "analog", "4", "volt=-2.5")
    assert r.rc == 0, r
    assert r.json()["analog"][0]["volt"] == -2.5


def test_help():
    r = run("--help", port=None)
    assert (r.rc, r.err) == (0, "")
    assert r.out.startswith("Usage: tavlo [OPTION]... COMMAND [ARGUMENT]...\n")
    for word in ("info", "scan", "get", "set", "off", "monitor", "sim reset", "--port", "--slot", "--json",
                 "--interval", "--count", "Exit status:"):
        assert word in r.out
    assert run("info", "-h").out == r.out


def test_version():
    r = run("-V", port=None)
    assert (r.rc, r.out, r.err) == (0, "tavlo 1.0.0 (driver 1.00, adapter 1.00)\n", "")
    assert run("--version").out == r.out


# --- output that cannot be written ------------------------------------------

@pytest.mark.parametrize("args", [["get"], ["--json", "info"], ["--help"], ["monitor", "--count", "1"]])
def test_unwritable_output(args):
    with open("/dev/full", "w") as full:
        r = run(*args, stdout=full)
    assert (r.rc, r.err) == (1, "tavlo: cannot write the output: No space left on device\n")


def test_closed_pipe():
    import subprocess
    import os
    env = dict(os.environ, KORVAN_PORT=on_shared_bus("sim:slot=5"))
    p = subprocess.Popen([TAVLO, "monitor", "--interval", "0.01"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    p.stdout.readline()
    p.stdout.close()
    err = p.stderr.read().decode()
    assert p.wait(timeout=10) == 1
    assert err == "tavlo: cannot write the output: Broken pipe\n"
