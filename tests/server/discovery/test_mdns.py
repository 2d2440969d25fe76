# mDNS/DNS-SD: what avahi-browse and `lxi discover -m` in another namespace see of tavlo-scpid, when it announces,
# and that the announcement ends with the server. The expected texts are the board's *IDN? fields as a raw SCPI
# client reads them.
import socket

import pytest

from conftest import browse

# The LXI TXT records of the simulated board, as *IDN? names it ("TAVLO,4711001,0,1.05").
LXI_TXT = ["txtvers=1", "Manufacturer=TAVLO", "Model=4711001", "SerialNumber=0", "FirmwareVersion=1.05"]


def by_port(services, port):
    return [s for s in services if s["port"] == port]


def test_txt_records_are_the_idn_fields(lan, scpid):
    server = scpid("--listen", lan.server_ip + ":5025")
    idn = lan.client.run(["lxi", "scpi", "-r", "-p", "5025", "-a", lan.server_ip, "*IDN?"]).stdout.strip()
    assert idn == "TAVLO,4711001,0,1.05"
    services = browse(lan, lambda s: by_port(s, 5025))
    manufacturer, model, serial, firmware = idn.split(",")
    assert by_port(services, 5025)[0]["txt"] == ["txtvers=1", "Manufacturer=" + manufacturer, "Model=" + model,
                                                 "SerialNumber=" + serial, "FirmwareVersion=" + firmware]
    assert lan.stop(server) == 0


def test_announces_every_service_with_the_lxi_txt_records(lan, scpid):
    server = scpid("--listen", lan.server_ip + ":5025", "--http", lan.server_ip + ":8080")
    # _vxi-11._tcp names the portmapper's port, which knows the core channel's.
    want = {"_scpi-raw._tcp": 5025, "_vxi-11._tcp": 111, "_lxi._tcp": 8080, "_http._tcp": 8080}
    services = browse(lan, lambda s: {x["type"] for x in s} >= set(want))
    found = {s["type"]: s for s in services}
    assert set(found) == set(want), services
    name = "TAVLO 4711001 slot 5 on " + socket.gethostname()  # the namespaces share this machine's host name
    for kind, port in want.items():
        s = found[kind]
        assert (s["name"], s["port"], s["address"], s["interface"]) == (name, port, lan.server_ip, lan.client_if), s
        assert s["txt"] == LXI_TXT, s
    assert ("mDNS: announced '%s' (_scpi-raw._tcp port 5025, _vxi-11._tcp port 111, _lxi._tcp port 8080, "
            "_http._tcp port 8080)" % name) in server.lines.text()

    # lxi-tools' own mDNS discovery finds the same instrument.
    out = lan.client.run(["lxi", "discover", "-m", "-t", "3"]).stdout
    for service, port in (("lxi", 8080), ("vxi-11", 111), ("scpi-raw", 5025)):
        assert 'Found "%s" on address %s\n    %s service on port %d\n' % (name, lan.server_ip, service, port) in out, out

    # The announcement lives as long as the server: withdrawn when it stops.
    assert lan.stop(server) == 0
    assert browse(lan, lambda s: not s) == []


def test_no_vxi11_no_vxi11_service(lan, scpid):
    server = scpid("--listen", lan.server_ip + ":5025", "--no-vxi11")
    assert [s["type"] for s in browse(lan, lambda s: s)] == ["_scpi-raw._tcp"]
    assert "(_scpi-raw._tcp port 5025)" in server.lines.text()
    assert lan.stop(server) == 0
    assert browse(lan, lambda s: not s) == []


@pytest.mark.parametrize("args, where, announced", [
    # Loopback only: announcing it would send the network's clients to a port they cannot reach.
    (("--listen", "127.0.0.1:5026"), 5026, False),
    (("--listen", "127.0.0.1:5027", "--mdns"), 5027, True),
    (("--listen", "SERVER:5028", "--no-mdns"), 5028, False),
    (("--listen", "0.0.0.0:5029"), 5029, True),
    (("--listen", "127.0.0.1:5030", "--http", "SERVER:8081"), 8081, True),
])
def test_when_it_announces(lan, scpid, args, where, announced):
    args = [a.replace("SERVER", lan.server_ip) for a in args]
    server = scpid(*args, announced=announced)
    # A server that does announce, started after the one under test, shows when the network has heard both.
    marker = scpid("--listen", lan.server_ip + ":5031", "--slot", "5")
    services = browse(lan, lambda s: by_port(s, 5031) and (not announced or by_port(s, where)))
    assert bool(by_port(services, where)) == announced, services
    if announced:
        assert all(s["address"] == lan.server_ip for s in by_port(services, where))
    else:
        assert "mDNS" not in server.lines.text()
    assert lan.stop(marker) == 0
    assert lan.stop(server) == 0


def test_a_taken_name_gets_avahis_alternative(lan, scpid):
    first = scpid("--listen", lan.server_ip + ":5032")
    second = scpid("--listen", lan.server_ip + ":5033")
    services = browse(lan, lambda s: by_port(s, 5032) and by_port(s, 5033))
    name = by_port(services, 5032)[0]["name"]
    assert by_port(services, 5033)[0]["name"] == name + " #2"
    assert "mDNS: the name '%s' is taken; trying '%s #2'" % (name, name) in second.lines.text()
    assert lan.stop(second) == 0
    assert lan.stop(first) == 0
