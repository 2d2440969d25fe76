# Runs of tavlo on shared simulated buses (a unique one per test): values
# that stay from run to run, several boards, off, sim reset and remove, and
# parity with TAVLO-Test on the same bus.
import os
import pathlib

from conftest import console, run, validate


def segment(port):
    name = port.split("shared=")[1].split(",")[0]
    return pathlib.Path(f"/dev/shm/korvan-sim-{os.geteuid()}-{name}")


def test_a_value_set_stays_for_the_next_run(shared_bus):
    port = shared_bus()
    assert run("set", "analog", "2", "volt=3.3", "on=on", port=port).rc == 0
    assert run("set", "power", "1", "curr=250mA", port=port).rc == 0
    r = run("--json", "get", "analog", "2", port=port)
    assert r.out == '{"slot":5,"analog":[{"channel":2,"volt":3.3,"min":-10.0,"max":10.0,"on":true}]}\n'
    assert run("--json", "get", "power", "1", port=port).json()["power"][0]["curr"] == 0.25


def test_the_limit_in_force_refuses_a_later_setpoint(shared_bus):
    port = shared_bus()
    assert run("set", "power", "3", "max=12", port=port).rc == 0
    r = run("set", "power", "3", "volt=12.5", port=port)
    assert (r.rc, r.err) == (2, "tavlo: power channel 3: volt=12.50 V is outside the channel's limits 0.00..12.00 V (min..max)\n")
    # Raising the limit in the same command lets it through.
    r = run("--json", "set", "power", "3", "volt=12.5", "max=13", port=port)
    assert r.rc == 0 and r.json()["power"][0]["volt"] == 12.5


def test_off_tries_every_output_and_names_every_failed_call(shared_bus):
    port = shared_bus("analog=2,power=2,digital=2")
    for args in (["analog", "1-2", "on=1"], ["power", "1-2", "on=1"], ["digital", "1,2", "on=1"]):
        assert run("set", *args, port=port).rc == 0
    # This run's adapter: every power state transfer and the 2nd digital one fail.
    r = run("off", port=port + ",fail=cmd:0x36,fail=cmd:0x37@2")
    assert (r.rc, r.out) == (1, "")
    assert r.err.startswith("tavlo: 3 calls failed turning off: power 1: TAVLO_SetPowerState failed with status 3: "), r.err
    assert "; power 2: TAVLO_SetPowerState failed with status 3: " in r.err
    assert "; digital 2: TAVLO_SetDigitalState failed with status 3: " in r.err
    j = run("--json", "off", port=port + ",fail=cmd:0x36@1")
    assert j.rc == 1
    assert j.json()["error"]["function"] == "TAVLO_SetPowerState"
    # The outputs that answered are off.
    r = run("--json", "get", port=port).json()
    assert [[c["on"] for c in r[k]] for k in ("power", "analog", "digital")] == [[True, False], [False, False],
                                                                                  [False, False]]


def test_several_boards(shared_bus):
    port = shared_bus("slot=5+7")
    r = run("get", port=port)
    assert (r.rc, r.out, r.err) == (2, "", "tavlo: boards found in slots 5 and 7; use --slot N to choose one\n")
    r = run("--json", "info", port=port)
    assert (r.rc, r.out) == (2, '{"error":{"message":"boards found in slots 5 and 7; use --slot N to choose one"}}\n')
    r = run("--json", "scan", port=port)
    assert (r.rc, r.out) == (0, '{"slots":[5,7]}\n')
    validate(r.json(), "scan")
    assert run("--slot", "7", "set", "digital", "4", "on=1", port=port).rc == 0
    r = run("--json", "get", "digital", "4", port=port, env={"TAVLO_SLOT": "7"})
    assert r.out == '{"slot":7,"digital":[{"channel":4,"on":true}]}\n'
    r = run("--json", "--slot=5", "get", "digital", "4", port=port)
    assert r.out == '{"slot":5,"digital":[{"channel":4,"on":false}]}\n'


def test_off_switches_off_and_keeps_setpoints(shared_bus):
    port = shared_bus("analog=2,power=1,digital=2")
    for args in (["analog", "1-2", "volt=-2", "max=4", "on=1"], ["power", "1", "volt=5", "curr=0.5", "on=1"],
                 ["digital", "1,2", "on=1"]):
        assert run("set", *args, port=port).rc == 0
    r = run("off", port=port)
    assert (r.rc, r.err) == (0, "")
    assert r.out == (
        "analog        volt        min        max  on\n"
        "1          -2.00 V   -10.00 V     4.00 V  off\n"
        "2          -2.00 V   -10.00 V     4.00 V  off\n"
        "\n"
        "power         volt       curr        min        max    currmax  on\n"
        "1           5.00 V     500 mA     0.00 V    30.00 V    3000 mA  off\n"
        "\n"
        "digital  on\n"
        "1        off = a-c\n"
        "2        off = a-c\n")
    # What it leaves, read by another run.
    r = run("--json", "get", port=port)
    validate(r.json(), "get")
    assert [c["on"] for k in ("analog", "power", "digital") for c in r.json()[k]] == [False] * 5
    assert [c["volt"] for c in r.json()["analog"]] == [-2.0, -2.0]


def test_sim_reset_and_remove(shared_bus):
    port = shared_bus()
    assert run("set", "analog", "1", "volt=1", port=port).rc == 0
    assert segment(port).exists()
    r = run("--json", "sim", "reset", port=port)
    name = segment(port).name.split("-", 3)[3]
    assert (r.rc, r.err) == (0, "")
    assert r.json() == {"bus": name, "action": "reset",
                        "message": f"shared simulated bus '{name}' power-cycled: 1 card restarted"}
    validate(r.json(), "sim")
    assert run("--json", "get", "analog", "1", port=port).json()["analog"][0]["volt"] == 0.0
    r = run("sim", "remove", port=port)
    assert (r.rc, r.out) == (0, f"shared simulated bus '{name}' removed ({segment(port)})\n")
    assert not segment(port).exists()
    r = run("sim", "reset", port=port)
    assert r.rc == 1 and r.err.startswith("tavlo: ")


def test_sim_refused_on_other_ports():
    for port in ("sim:slot=5", "/dev/i2c-1"):
        r = run("sim", "reset", port=port, private=True)
        assert (r.rc, r.err) == (2, f'tavlo: sim reset works on a shared simulated bus only, not on port "{port}"\n')


def test_parity_tavlo_to_console(shared_bus):
    port = shared_bus()
    assert run("set", "analog", "3", "volt=-4.56", port=port).rc == 0
    assert run("set", "digital", "2", "on=on", port=port).rc == 0
    out = console("ar", port)
    assert "\tChannel 3:  -4.56V\n" in out, out
    assert "Analog output voltages:\n\tChannel 1:   0.00V\n\tChannel 2:   0.00V\n\tChannel 3:  -4.56V\n" in out
    assert "Digital outputs: \n\tChannel 1: off = a-c\n\tChannel 2: on  = b-c\n" in out


def test_parity_console_to_tavlo(shared_bus):
    port = shared_bus()
    console("A2\n1.25\nT1\n1\nR5\n1\n", port)
    r = run("--json", "get", port=port)
    doc = r.json()
    assert doc["analog"][1] == {"channel": 2, "volt": 1.25, "min": -10.0, "max": 10.0, "on": False}
    assert doc["power"][0]["on"] is True
    assert [c["on"] for c in doc["digital"]] == [False, False, False, False, True, False, False, False]


def test_sim_set_temp_warms_the_running_bus(tavlo, shared_bus):
    assert tavlo("--json", "info", port=shared_bus("temp=30.5"), private=True).json()["housekeeping"][
        "temperature_c"] == 30.5
    port = shared_bus()
    r = tavlo("--json", "sim", "set", "temp=90", port=port, private=True)
    assert r.rc == 0, r
    doc = r.json()
    validate(doc, "sim")
    assert doc["action"] == "set" and doc["message"].endswith(": temp=90 on 1 card")
    assert tavlo("--json", "info", port=port, private=True).json()["housekeeping"]["temperature_c"] == 90.0
    # The bus holds the new value: opening it with the old one is refused.
    r = tavlo("info", port=shared_bus("temp=30.5"), private=True)
    assert r.rc == 1 and "exists with temp=90" in r.err, r
    for args, message in [
        (["sim", "set", "analog=2"], "tavlo: 'analog=2' cannot change on a running bus: only temp=CELSIUS can\n"),
        (["sim", "set"], "tavlo: sim set needs one SETTING[,SETTING...] such as temp=90\n"),
    ]:
        r = tavlo(*args, port=port, private=True)
        assert (r.rc, r.err) == (2, message)
    r = tavlo("sim", "set", "temp=20", port="sim:slot=5", private=True)
    assert r.rc == 2 and "works on a shared simulated bus only" in r.err, r
