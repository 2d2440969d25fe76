# Helpers for the tavlo runs: the binaries, the schemas, one run of tavlo.
import json
import os
import pathlib
import subprocess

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


def run(*args, port="sim:slot=5", env=None, stdout=subprocess.PIPE, timeout=30):
    """Runs tavlo with KORVAN_PORT=port (None: unset) and no TAVLO_SLOT."""
    e = {k: v for k, v in os.environ.items() if k not in ("KORVAN_PORT", "TAVLO_SLOT")}
    if port is not None:
        e["KORVAN_PORT"] = port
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


_bus_count = 0


@pytest.fixture
def shared_bus():
    """A shared simulated bus no other run uses, removed at the end: returns
    a function giving its KORVAN_PORT text with extra settings."""
    global _bus_count
    _bus_count += 1
    name = f"t{os.getpid()}-cli-{_bus_count}"
    yield lambda settings="": f"sim:shared={name}" + (f",{settings}" if settings else "")
    pathlib.Path(f"/dev/shm/korvan-sim-{os.geteuid()}-{name}").unlink(missing_ok=True)


def console(keys, port):
    """Runs TAVLO-Test in quiet mode with keys on standard input."""
    e = {k: v for k, v in os.environ.items() if k != "KORVAN_PORT"}
    e["KORVAN_PORT"] = port
    proc = subprocess.run([TAVLO_TEST, "-q"], input=keys, capture_output=True, text=True, env=e, timeout=30)
    assert proc.returncode == 0, proc
    return proc.stdout
