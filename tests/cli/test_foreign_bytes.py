# Bytes that are not UTF-8 or are control characters, from the command line, the environment or a board's
# identity: JSON stays one valid document, the terminal gets them shown, never obeyed.
import json

import pytest

from conftest import run, validate

HOSTILE_ID = "id=Evil%1B[2J%1B]0;pwned%07%FF%0Aboard,date=2026%1B[31m"


@pytest.mark.parametrize("args,env,message", [
    (["get", "analog", b"1\xff".decode("utf-8", "surrogateescape")], {},
     'bad channel list "1\\xFF": "1\\xFF" is not a channel number'),
    (["--slot", b"\xfe".decode("utf-8", "surrogateescape"), "info"], {},
     'bad slot "\\xFE": expected 0..255 as 123, 7Bh, 0x7B or 1111011b'),
    (["info"], {"TAVLO_SLOT": b"5\x1b[2J\xff".decode("utf-8", "surrogateescape")},
     'TAVLO_SLOT: bad slot "5\\x1B[2J\\xFF": expected 0..255 as 123, 7Bh, 0x7B or 1111011b'),
], ids=["argument", "--slot", "TAVLO_SLOT"])
def test_refusals_of_foreign_bytes(args, env, message):
    r = run("--json", *args, env=env)
    assert r.rc == 2, r
    assert r.err == f"tavlo: {message}\n"
    doc = r.json()
    validate(doc, "error")
    assert "\ufffd" in doc["error"]["message"]


@pytest.mark.parametrize("where", ["--port", "KORVAN_PORT"])
def test_a_port_text_that_is_not_utf8(where):
    bad = b"/dev/i2c-\xff".decode("utf-8", "surrogateescape")
    args, env = (["--port", bad], {}) if where == "--port" else ([], {"KORVAN_PORT": bad})
    r = run("--json", *args, "info", port=None, env=env)
    assert r.rc == 1, r
    validate(r.json(), "error")
    assert "\\xFF" in r.err  # shown, where the raw byte would not even decode


def test_a_hostile_identity(shared_bus):
    port = shared_bus("slot=5," + HOSTILE_ID)
    r = run("--json", "info", port=port, private=True)
    assert (r.rc, r.err) == (0, ""), r
    doc = r.json()
    validate(doc, "info")
    assert doc["identity"]["product_id"] == "Evil\x1b[2J\x1b]0;pwned\x07\ufffd\nboard"
    r = run("info", port=port, private=True)
    assert r.rc == 0, r
    assert "product id       Evil\\x1B[2J\\x1B]0;pwned\\x07\\xFF\\x0Aboard\n" in r.out
    assert "firmware         1.05, 2026\\x1B[31m\n" in r.out
    assert "\x1b" not in r.out and "\x07" not in r.out


def test_supervise_reports_in_json_with_a_foreign_command(shared_bus):
    port = shared_bus()
    word = b"\xff".decode("utf-8", "surrogateescape")
    r = run("--json", "supervise", "--", "sh", "-c", "exit 3", word, port=port, private=True)
    assert r.rc == 3, r
    doc = json.loads(r.err)
    validate(doc, "supervise")
    assert doc["command"] == ["sh", "-c", "exit 3", "\ufffd"] and doc["status"] == 3
