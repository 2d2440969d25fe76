# Fixtures of the discovery tests: a namespace pair of the test's own with avahi-daemon on each side (a private
# system bus each), and tavlo-scpid started inside the server's namespace. See tests/pylib/netpair.py.
import os
import re
import time

import pytest

from netpair import NetPair, skip_unless_possible

SERVER = os.environ.get("TAVLO_SCPID", "tavlo-scpid")


def scpid_env():
    """The server's environment: the simulated board in slot 5, no TAVLO_SLOT; under the sanitizer build, libtirpc's
    own leak suppressed (tests/pylib/lsan.supp)."""
    env = dict(os.environ, KORVAN_PORT="sim:slot=5")
    env.pop("TAVLO_SLOT", None)
    supp = os.path.join(os.path.dirname(__file__), "..", "..", "pylib", "lsan.supp")
    env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), "suppressions=" + os.path.abspath(supp)]))
    return env


@pytest.fixture(scope="session")
def lan():
    """The pair with dbus and avahi-daemon running on both sides and rpcbind on the server's, shared by the
    suite's tests."""
    skip_unless_possible("dbus-daemon", "avahi-daemon", "avahi-browse", "rpcbind", "lxi")
    with NetPair() as pair:
        pair.server.start_rpcbind()
        for ns, interface in ((pair.server, pair.server_if), (pair.client, pair.client_if)):
            ns.start_dbus()
            ns.start_avahi(interface)
        yield pair


@pytest.fixture
def scpid(lan):
    """scpid(*args, announced=True): start_scpid in lan; whatever the test leaves running is stopped at its end, so
    a failed test leaves no announcement behind for the next."""
    started = []

    def start(*args, **kw):
        started.append(start_scpid(lan, *args, **kw))
        return started[-1]

    yield start
    for proc in started:
        lan.stop(proc)


def start_scpid(pair, *args, announced=True):
    """tavlo-scpid in the server's namespace on the simulated board of slot 5; with announced, waits until it says
    its services are announced."""
    proc = pair.server.start([SERVER, *args], env=scpid_env())
    assert proc.lines.wait_for("listening on"), proc.lines.text()
    if announced:
        assert proc.lines.wait_for("mDNS: announced", 20), proc.lines.text()
    return proc


def _unescape(label):
    # avahi-browse -p escapes a label's dots and backslashes with "\" and other bytes as "\DDD" (decimal).
    raw = re.sub(rb"\\(\d{3})", lambda m: bytes([int(m.group(1))]), label.encode())
    return re.sub(rb"\\(.)", rb"\1", raw).decode()


def browse(pair, until, timeout=20):
    """Resolved services as avahi-browse in the client's namespace lists them, once until(services) holds (or
    at timeout): dicts with interface, name, type, host, address, port and txt (a list of "key=value")."""
    end = time.monotonic() + timeout
    while True:
        out = pair.client.run(["avahi-browse", "-a", "-r", "-p", "-t", "-k"], timeout=30).stdout
        services = []
        for line in out.splitlines():
            f = line.split(";", 9)
            if f[0] != "=" or len(f) < 10:
                continue
            services.append({"interface": f[1], "name": _unescape(f[3]), "type": f[4], "host": f[6],
                             "address": f[7], "port": int(f[8]),
                             "txt": [t.replace('\\"', '"') for t in re.findall(r'"((?:[^"\\]|\\.)*)"', f[9])]})
        if until(services) or time.monotonic() > end:
            return services
        time.sleep(0.5)
