# Helpers for the tavlo runs: the binaries, the schemas, one run of tavlo.
import atexit
import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import jsonschema
import pytest

TAVLO = os.environ.get("TAVLO_BIN", "tavlo")
TAVLO_TEST = os.environ.get("TAVLO_TEST_BIN", "TAVLO-Test")
SCHEMAS = pathlib.Path(os.environ.get("TAVLO_SCHEMA_DIR", pathlib.Path(__file__).parents[2] / "schema"))


class Result:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def json(self):
        return json.loads(self.out)

    def __repr__(self):
        return f"rc={self.rc} out={self.out!r} err={self.err!r}"


# The shared simulated buses of the running test: one per distinct port
# text, each with a name no other test or run uses; removed when the test ends.
_test_buses = {}
_test_tag = ["none"]
_bus_count = 0


def _segment(name):
    return pathlib.Path(f"/dev/shm/korvan-sim-{os.geteuid()}-{name}")


@pytest.fixture(autouse=True)
def _buses_of_this_test():
    global _bus_count
    _bus_count += 1
    _test_tag[0] = f"t{os.getpid()}-cli-{_bus_count}"
    _test_buses.clear()
    yield
    for name in _test_buses.values():
        _segment(name).unlink(missing_ok=True)
    _test_buses.clear()


def on_shared_bus(port):
    """sim:SETTINGS as a shared bus of this test: the same text gives the same
    bus within the test, so a value set by one run is there for the next."""
    if port is None or not port.startswith("sim:") or "shared" in port:
        return port
    name = _test_buses.setdefault(port, f"{_test_tag[0]}-{len(_test_buses) + 1}")
    return f"sim:shared={name},{port[4:]}"


_names_dir = tempfile.mkdtemp(prefix="tavlo-cli-names-")
atexit.register(shutil.rmtree, _names_dir, True)


def names_file():
    """The channel names file of the running test (none until a test names a channel)."""
    return os.path.join(_names_dir, f"{_test_tag[0]}.names")


def run(*args, port="sim:slot=5", env=None, stdout=subprocess.PIPE, timeout=30, private=False):
    """Runs tavlo with KORVAN_PORT=port (None: unset) and no TAVLO_SLOT. A
    sim: port becomes a shared bus of this test unless private is set."""
    e = {k: v for k, v in os.environ.items() if k not in ("KORVAN_PORT", "TAVLO_SLOT")}
    # Channel names of this test alone, never the user's.
    e["TAVLO_NAMES"] = names_file()
    if port is not None:
        e["KORVAN_PORT"] = port if private else on_shared_bus(port)
    e.update(env or {})
    proc = subprocess.run([TAVLO, *args], stdout=stdout, stderr=subprocess.PIPE, text=True, env=e, timeout=timeout)
    return Result(proc)


def validate(document, name):
    schema = json.loads((SCHEMAS / f"tavlo-{name}.schema.json").read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    jsonschema.Draft202012Validator(schema).validate(document)


@pytest.fixture
def tavlo():
    return run


@pytest.fixture
def shared_bus():
    """A shared simulated bus no other run uses, removed at the end: returns
    a function giving its KORVAN_PORT text with extra settings."""
    name = f"{_test_tag[0]}-own"
    yield lambda settings="": f"sim:shared={name}" + (f",{settings}" if settings else "")
    _segment(name).unlink(missing_ok=True)


def console(keys, port):
    """Runs TAVLO-Test in quiet mode with keys on standard input."""
    e = {k: v for k, v in os.environ.items() if k != "KORVAN_PORT"}
    e["KORVAN_PORT"] = port
    proc = subprocess.run([TAVLO_TEST, "-q"], input=keys, capture_output=True, text=True, env=e, timeout=30)
    assert proc.returncode == 0, proc
    return proc.stdout
