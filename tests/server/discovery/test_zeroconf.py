# A second, independent mDNS client: Debian's python3-zeroconf (no daemon of its own) in the client's namespace
# resolves the four services and decodes the same TXT records.
import json
import os
import socket

import pytest


BROWSE = os.path.join(os.path.dirname(__file__), "zeroconf_browse.py")


def test_zeroconf_resolves_the_four_services(lan, scpid):
    if lan.client.run(["/usr/bin/python3", "-c", "import zeroconf"]).returncode != 0:
        pytest.skip("python3-zeroconf is not installed (scripts/deps.sh installs it)")
    server = scpid("--listen", lan.server_ip + ":5025", "--http", lan.server_ip + ":8080")
    types = ["_scpi-raw._tcp", "_vxi-11._tcp", "_lxi._tcp", "_http._tcp"]
    r = lan.client.run(["/usr/bin/python3", BROWSE, "15", *types], env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert r.returncode == 0, r.stderr
    found = {s["type"]: s for s in json.loads(r.stdout)}
    name = "TAVLO 4711001 slot 5 on " + socket.gethostname()
    txt = {"txtvers": "1", "Manufacturer": "TAVLO", "Model": "4711001", "SerialNumber": "0",
           "FirmwareVersion": "1.05"}
    assert sorted(found) == sorted(t + ".local." for t in types), r.stdout
    for kind, port in (("_scpi-raw._tcp", 5025), ("_vxi-11._tcp", 111), ("_lxi._tcp", 8080), ("_http._tcp", 8080)):
        s = found[kind + ".local."]
        assert (s["name"], s["port"], s["txt"]) == ("%s.%s.local." % (name, kind), port, txt), s
        assert lan.server_ip in s["addresses"], s
    assert lan.stop(server) == 0
