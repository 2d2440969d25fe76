# tavlo-scpid without avahi-daemon: one line in the log and the server serves; a daemon that starts (or comes
# back) later gets the announcement.
from conftest import SERVER, browse, scpid_env, start_scpid
from netpair import NetPair, skip_unless_possible


def test_without_a_system_bus_it_says_so_and_serves():
    skip_unless_possible("lxi")
    with NetPair("mdnsu") as pair:
        server = pair.server.start([SERVER, "--listen", "127.0.0.1:5025", "--mdns"], env=scpid_env())
        assert server.lines.wait_for("listening on"), server.lines.text()
        idn = pair.server.run(["lxi", "scpi", "-r", "-p", "5025", "-a", "127.0.0.1", "*IDN?"])
        assert idn.stdout == "TAVLO,4711001,0,1.05\n", idn
        assert pair.stop(server) == 0
        log = server.lines.text().splitlines()
        assert [line for line in log if "mDNS" in line] == ["tavlo-scpid: mDNS: not announced: avahi-daemon is "
                                                            "not running"], log


def test_announces_once_avahi_daemon_starts_and_again_after_it_restarts():
    skip_unless_possible("dbus-daemon", "avahi-daemon", "avahi-browse")
    with NetPair("mdnsw") as pair:
        pair.client.start_dbus()
        pair.client.start_avahi(pair.client_if)
        pair.server.start_dbus()
        server = start_scpid(pair, "--listen", pair.server_ip + ":5025", announced=False)
        assert server.lines.wait_for("mDNS: avahi-daemon is not running; announcing once it starts"), \
            server.lines.text()

        daemon = pair.server.start_avahi(pair.server_if)
        assert server.lines.wait_for("mDNS: announced", 20), server.lines.text()
        # VXI-11 is announced whether or not a portmapper has its registration yet: the server registers as soon
        # as one runs.
        assert sorted(s["port"] for s in browse(pair, lambda s: s)) == [111, 5025]

        pair.stop(daemon)
        assert server.lines.wait_for("mDNS: avahi-daemon stopped; announcing again once it runs"), \
            server.lines.text()
        pair.server.start_avahi(pair.server_if)
        assert server.lines.wait_for("mDNS: announced", 20, count=2), server.lines.text()
        assert sorted(s["port"] for s in browse(pair, lambda s: s)) == [111, 5025]
        assert pair.stop(server) == 0
