# VXI-11 discovery as lab software does it: `lxi discover` broadcasts to the portmapper (UDP port 111) of the
# client's networks, rpcbind in the server's namespace answers for the program tavlo-scpid registered, and lxi-tools
# then asks *IDN? over VXI-11. The broadcast stays inside the test's namespaces.

import re


def test_lxi_discover_finds_the_board_and_prints_its_idn(lan, scpid):
    server = scpid("--listen", lan.server_ip + ":5025", announced=False)
    assert server.lines.wait_for("VXI-11 registered with the portmapper"), server.lines.text()
    r = lan.client.run(["lxi", "discover", "-t", "2"])
    assert r.returncode == 0, r
    assert 'Found "TAVLO,4711001,0,1.05" on address %s\n' % lan.server_ip in r.stdout, r.stdout
    assert "Found 1 device" in r.stdout, r.stdout
    # The *IDN? came over a VXI-11 link of its own, opened and closed (link numbers are not sequential).
    client = " from %s:" % lan.client_ip
    assert server.lines.wait_for("VXI-11 core channel connection" + client), server.lines.text()
    assert re.search(r"VXI-11 link [1-9]\d*%s\d+ opened\n" % re.escape(client), server.lines.text()), \
        server.lines.text()
    assert lan.stop(server) == 0


def test_lxi_discover_finds_nothing_without_vxi11(lan, scpid):
    server = scpid("--listen", lan.server_ip + ":5025", "--no-vxi11", announced=False)
    r = lan.client.run(["lxi", "discover", "-t", "2"])
    assert r.returncode == 0, r
    assert "\nNo devices found\n" in r.stdout and "Found" not in r.stdout, r.stdout
    assert lan.stop(server) == 0
