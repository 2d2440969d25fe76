"""Every exception of the package, with its texts: failed calls, no board, closed boards, the libraries."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import tavlo
from tavlo.errors import error_for

# port, slot, exception class, status, failed function, message, I/O message
OPEN_FAILURES = [
    ("sim:bogus", 5, tavlo.TavloError, 13, "KORVAN_Open",
     "KORVAN_Open: bad KORVAN_PORT setting 'bogus'",
     "simulated SLX bus: setting 'bogus': unknown setting; the settings are freeze, slot, analog, power, digital, na, "
     "temp, drift, uptime, id, date, prodno, fwver, version, fail, pull, shared"),
    ("usb:1", 5, tavlo.TavloError, 4, "KORVAN_Open", "KORVAN_Open: unknown port 'usb:1' in KORVAN_PORT",
     "KORVAN_PORT must be unset, sim[:settings], /dev/i2c-N, i2c-N or i2c:N, each with optional settings"),
    ("sim:fail=Open", 5, tavlo.BusError, 12, "KORVAN_Open", "KORVAN_Open: I/O failure",
     "simulated fault (fail=Open)"),
    ("/dev/i2c-99", 0, tavlo.BusError, 10, "KORVAN_Open", "KORVAN_Open: cannot open /dev/i2c-99: no such bus",
     "/dev/i2c-99: open: no such bus, or i2c-dev not loaded (modprobe i2c-dev) (errno 2, ENOENT)"),
    ("sim:fail=SetSlot", 5, tavlo.BusError, 12, "KORVAN_SetSlot", "KORVAN_SetSlot: I/O failure",
     "simulated fault (fail=SetSlot)"),
    ("sim:fail=Check", 5, tavlo.BusError, 7, "TAVLO_Check", "KORVAN_Check: bus timeout from device 1 in slot 05h",
     "simulated fault (fail=Check)"),
    ("sim:fail=cmd:0x00", 5, tavlo.NoBoardError, 3, "TAVLO_Check",
     "KORVAN_Receive: no acknowledge from device 1 in slot 05h", "simulated fault (fail=cmd:0x00)"),
    ("sim:fail=cmd:0x39", 5, tavlo.NoBoardError, 3, "TAVLO_GetPowerCapability",
     "KORVAN_Receive: no acknowledge from device 1 in slot 05h", "simulated fault (fail=cmd:0x39)"),
    ("sim:slot=5", 7, tavlo.NoBoardError, 3, "TAVLO_Check", "no TAVLO board answers in slot 07h on port 'sim:slot=5'",
     "the presence check found nothing"),
    ("sim:slot=none", None, tavlo.NoBoardError, 3, "TAVLO_Check", "no TAVLO board answers on port 'sim:slot=none'",
     "the presence check found nothing in slots 0..255"),
    ("/dev/i2c-0:slot=5", 300, ValueError, None, None,
     "tavlo: slot=300 is not a slot number (0..255: decimal, 7Bh, 1111011b or 0x7B)", None),
]


@pytest.mark.parametrize("port,slot,cls,status,function,message,io_message", OPEN_FAILURES)
def test_a_failed_open_raises_with_the_adapter_texts(port: str, slot: int, cls: type, status: int,
                                                      function: str, message: str, io_message: str) -> None:
    with pytest.raises(cls) as raised:
        tavlo.open(port=port, slot=slot)
    error = raised.value
    if status is None:
        assert str(error) == message
        return
    assert type(error) is cls
    assert (error.status, error.function, error.message, error.io_message) == (status, function, message, io_message)


def test_the_text_of_a_failed_call_names_the_function_the_status_and_both_texts() -> None:
    with tavlo.open(port="sim:fail=cmd:0x0A", slot=5) as board:
        with pytest.raises(tavlo.NoBoardError) as raised:
            board.analog[2].voltage
    # The library's text, as tavlo prints it.
    assert str(raised.value) == ("TAVLO_GetAnalogVolt failed with status 3: KORVAN_Receive: "
                                 "no acknowledge from device 1 in slot 05h (I/O: simulated fault (fail=cmd:0x0A))")


def test_a_pulled_card_raises_no_board_and_the_board_works_again_when_it_is_back() -> None:
    # Open takes 5 exchanges (probe and identification, three capabilities); the
    # card is out for the next 2 and back after them.
    with tavlo.open(port="sim:pull=5:2", slot=5) as board:
        for _ in range(2):
            with pytest.raises(tavlo.NoBoardError) as raised:
                board.uptime
            assert raised.value.io_message == "simulated SLX bus: slot 05h is empty (card pulled)"
        assert board.analog[1].voltage == 0.0


def test_a_write_that_fails_raises_and_the_next_call_works() -> None:
    with tavlo.open(port="sim:fail=cmd:0x22@1", slot=5) as board:
        with pytest.raises(tavlo.NoBoardError) as raised:
            board.power[1].voltage = 5.0
        assert (raised.value.function, raised.value.io_message) == (
            "TAVLO_SetPowerVolt", "simulated fault (fail=cmd:0x22@1)")
        board.power[1].voltage = 5.0
        assert board.power[1].voltage == 5.0


@pytest.mark.parametrize("status,cls", [
    (1, tavlo.TavloError), (2, tavlo.TavloError), (3, tavlo.NoBoardError), (4, tavlo.TavloError),
    (5, tavlo.TavloError), (6, tavlo.TavloError), (7, tavlo.BusError), (8, tavlo.BusError),
    (9, tavlo.AccessError), (10, tavlo.BusError), (11, tavlo.BusError), (12, tavlo.BusError),
    (13, tavlo.TavloError), (1000, tavlo.TavloError),
])
def test_each_status_has_the_class_callers_catch(status: int, cls: type) -> None:
    error = error_for(status, "KORVAN_Open", "what failed", "why")
    assert type(error) is cls
    assert isinstance(error, tavlo.TavloError)
    assert isinstance(error, PermissionError) == (status == 9)


def test_access_denied_is_a_permission_error() -> None:
    error = error_for(9, "KORVAN_Open", "KORVAN_Open: cannot open /dev/i2c-1: access denied",
                      "permission denied: add the user to the i2c group or run as root")
    assert isinstance(error, PermissionError)
    assert str(error) == ("KORVAN_Open failed with status 9: KORVAN_Open: cannot open /dev/i2c-1: "
                          "access denied (I/O: permission denied: add the user to the i2c group or run as root)")


def test_a_closed_board_raises_closed_error() -> None:
    with tavlo.open(port="sim", slot=5) as board:
        channel = board.analog[1]
    assert board.closed
    for use in (lambda: channel.voltage, lambda: setattr(channel, "voltage", 1.0), lambda: board.uptime,
                lambda: board.identity, lambda: board.digital[1].on, board.off):
        with pytest.raises(tavlo.ClosedError) as raised:
            use()
        assert str(raised.value) == "tavlo: the board is closed"
    board.close()  # a second close is harmless


def test_another_port_is_refused_while_a_board_is_open() -> None:
    with tavlo.open(port="sim:slot=5", slot=5):
        with pytest.raises(RuntimeError) as raised:
            tavlo.open(port="sim:slot=6", slot=6)
    assert str(raised.value) == (
        "tavlo: the adapter is open on port 'sim:slot=5' for 1 board(s); a process drives one port at a time: "
        "close those boards before opening 'sim:slot=6'")
    with tavlo.open(port="sim:slot=6", slot=6) as board:  # free again
        assert board.slot == 6


def test_open_leaves_the_environment_as_it_was() -> None:
    with tavlo.open(port="sim:slot=3", slot=3):
        assert "KORVAN_PORT" not in os.environ


def run_python(code: str, **env: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, **env})


def test_a_missing_library_is_one_clear_import_error(tmp_path: Path) -> None:
    result = run_python("import tavlo", TAVLO_LIBRARY_DIR=str(tmp_path))
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith(f"ImportError: tavlo: cannot load libKORVAN.so.1 from TAVLO_LIBRARY_DIR='{tmp_path}': ")
    assert last.endswith("install the libtavlo1 package, or set TAVLO_LIBRARY_DIR to the folder(s) holding "
                         "libTAVLO.so.1 and libKORVAN.so.1 (several separated by ':')")
    assert "OSError" not in result.stderr and "During handling" not in result.stderr


def test_a_library_of_another_version_is_one_clear_import_error() -> None:
    result = run_python("import tavlo", KORVAN_PORT="sim:version=0x0203")
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1] == (
        "ImportError: tavlo: libKORVAN.so.1 is version 2.03; this package needs major version 1; install the "
        "libtavlo1 package, or set TAVLO_LIBRARY_DIR to the folder(s) holding libTAVLO.so.1 and libKORVAN.so.1 "
        "(several separated by ':')")


def test_a_port_whose_adapter_reports_another_version_is_refused_at_open() -> None:
    # The simulated adapter takes its version from the port text, so a port
    # named at open can give another version than the one checked at import.
    with pytest.raises(ImportError) as raised:
        tavlo.open(port="sim:version=0x0203", slot=5)
    assert str(raised.value) == "tavlo: libKORVAN.so.1 is version 2.03; libTAVLOBoard needs major version 1"


def test_the_simulation_standing_in_for_hardware_warns_in_a_category_that_can_be_filtered() -> None:
    # No port and no KORVAN_PORT: the shared bus "default" (removed afterwards only when this test made it).
    default = f"/dev/shm/korvan-sim-{os.getuid()}-default"
    existed = os.path.exists(default)
    try:
        with pytest.warns(tavlo.SimulatedBusWarning) as record:
            tavlo.scan()
        assert [str(w.message) for w in record] == [
            "tavlo: KORVAN_PORT is not set: this is the simulated shared bus 'default', not hardware"]
        assert record[0].filename == __file__  # the caller's line, where a filter can point
        assert issubclass(tavlo.SimulatedBusWarning, UserWarning)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            warnings.filterwarnings("ignore", category=tavlo.SimulatedBusWarning)
            tavlo.scan()
            tavlo.scan(port="sim")  # a port given: nothing to filter
            os.environ["KORVAN_PORT"] = "sim"
            try:
                warnings.resetwarnings()
                warnings.simplefilter("error")
                tavlo.scan()  # KORVAN_PORT set: no warning at all
            finally:
                del os.environ["KORVAN_PORT"]
    finally:
        if not existed and os.path.exists(default):
            os.unlink(default)


def test_a_library_lacking_a_function_is_one_clear_import_error(tmp_path: Path) -> None:
    # A folder whose libTAVLO.so.1 is really the adapter library.
    dirs = os.environ["TAVLO_LIBRARY_DIR"].split(":")
    korvan = next(Path(d) / "libKORVAN.so.1" for d in dirs if (Path(d) / "libKORVAN.so.1").exists())
    shutil.copy(korvan, tmp_path / "libKORVAN.so.1")
    shutil.copy(korvan, tmp_path / "libTAVLO.so.1")
    result = run_python("import tavlo", TAVLO_LIBRARY_DIR=str(tmp_path))
    assert result.stderr.strip().splitlines()[-1].startswith(
        "ImportError: tavlo: libTAVLO.so.1 lacks the function TAVLO_Version: it is not the TAVLO library")


def test_off_tries_every_output_and_raises_the_first_failure() -> None:
    # Command 0x21 (analog states): switching analog 1 on and reading it back
    # are its transfers 1 and 2; off's first analog write is the 3rd.
    with tavlo.open(port="sim:fail=cmd:0x21@3", slot=5) as board:
        board.analog[1].on = True
        board.power[2].on = True
        board.digital[8].on = True
        with pytest.raises(tavlo.NoBoardError) as raised:
            board.off()
        assert (raised.value.function, raised.value.io_message) == (
            "TAVLO_SetAnalogState", "simulated fault (fail=cmd:0x21@3)")
        assert (board.analog[1].on, board.power[2].on, board.digital[8].on) == (True, False, False)
        board.off()
        assert not board.analog[1].on


def test_a_port_given_as_argument_is_not_blamed_on_korvan_port() -> None:
    with pytest.raises(tavlo.TavloError) as raised:
        tavlo.open(port="bogus", slot=5)
    assert raised.value.function == "KORVAN_Open"
    assert raised.value.__notes__ == [
        "tavlo: the port text came from tavlo.open(port='bogus'), not from KORVAN_PORT"]


def test_the_port_from_the_environment_is_named_as_such(monkeypatch: pytest.MonkeyPatch) -> None:
    from tavlo._session import describe_port
    monkeypatch.setenv("KORVAN_PORT", "sim:slot=none")
    with pytest.raises(tavlo.NoBoardError) as raised:
        tavlo.open()
    assert raised.value.message == "no TAVLO board answers on the environment's port 'sim:slot=none' (KORVAN_PORT)"
    monkeypatch.setenv("KORVAN_PORT", "sim:slot=5")
    with tavlo.open():
        with pytest.raises(RuntimeError) as error:
            tavlo.open(port="sim:slot=6")
    assert str(error.value).startswith(
        "tavlo: the adapter is open on the environment's port 'sim:slot=5' (KORVAN_PORT) for 1 board(s)")
    assert describe_port(None, False) == (
        "the environment's port (KORVAN_PORT unset: the shared simulated bus 'default')")
    assert "None" not in describe_port(None, False)
