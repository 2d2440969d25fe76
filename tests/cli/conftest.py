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
