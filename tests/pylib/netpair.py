# Network namespaces of a test's own, for tests that broadcast or multicast (mDNS, VXI-11 discovery): nothing they
# send leaves them. Each namespace has a private /run (a mount namespace with a tmpfs there), so its dbus system
# bus, avahi-daemon and rpcbind are its own and never meet the machine's. Every process is started here, tracked by
# pid, and stopped by pid at close(), also when the test fails.
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

# Sets up the mount namespace and then holds both namespaces open while the test runs; nsenter joins them.
_HOLD = """set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
# The machine's static Avahi services stay out of the test's announcements.
[ -d /etc/avahi/services ] && mount -t tmpfs tmpfs /etc/avahi/services
echo ready
exec sleep infinity
"""

_DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

_AVAHI_CONF = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={interface}
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-addresses=yes
[reflector]
enable-reflector=no
"""

NEEDED = ("ip", "unshare", "nsenter")


def skip_unless_possible(*programs):
    """Skips the test where namespaces cannot be made (not root) or a program is missing."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    missing = [p for p in NEEDED + programs if not shutil.which(p)]
    if missing:
        pytest.skip("missing programs (scripts/deps.sh installs them): " + " ".join(missing))


class _Lines:
    """Collects a process's output lines on a thread, so a test can wait for one."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)  # end of output
            self._cond.notify_all()

    def wait_for(self, text, timeout=10, count=1):
        """True once count lines containing text have come, False at the end of output or after timeout."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                if sum(line is not None and text in line for line in self.lines) >= count:
                    return True
                if self.lines and self.lines[-1] is None:
                    return False
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)

    def text(self):
        with self._cond:
            return "".join(line for line in self.lines if line is not None)


class Namespace:
    """A network namespace with a private /run; run() and start() execute programs inside it."""

    def __init__(self, name, owner):
        self.name = name
        self.owner = owner
        subprocess.run(["ip", "netns", "add", name], check=True)
        owner._namespaces.append(name)
        self.holder = owner._popen(["ip", "netns", "exec", name, "unshare", "--mount", "--propagation", "private",
                                    "sh", "-c", _HOLD], stdout=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            raise RuntimeError("namespace %s: could not set up its private /run" % name)
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)

    def _enter(self, args):
        return ["nsenter", "-t", str(self.holder.pid), "-n", "-m", "--", *args]

    def run(self, args, timeout=30, **kw):
        """Runs a program inside to its end: a CompletedProcess with text output."""
        return subprocess.run(self._enter(args), capture_output=True, text=True, timeout=timeout, **kw)

    def start(self, args, env=None, stdout=subprocess.DEVNULL):
        """Starts a program inside, stopped at close(); its stderr lines are in .lines (a _Lines)."""
        proc = self.owner._popen(self._enter(args), stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                 text=True, env=env)
        proc.lines = _Lines(proc.stderr)
        return proc

    def start_dbus(self):
        """The namespace's own system bus, on /run/dbus/system_bus_socket of its private /run."""
        conf = os.path.join(self.owner.dir, self.name + "-dbus.conf")
        with open(conf, "w") as f:
            f.write(_DBUS_CONF)
        proc = self.start(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile", "--print-address"],
                          stdout=subprocess.PIPE)
        if not proc.stdout.readline().startswith("unix:"):
            raise RuntimeError("dbus-daemon did not start: " + proc.lines.text())
        return proc

    def start_avahi(self, interface):
        """avahi-daemon on interface only (IPv4, no reflector, no workstation record); needs start_dbus first."""
        conf = os.path.join(self.owner.dir, self.name + "-avahi.conf")
        with open(conf, "w") as f:
            f.write(_AVAHI_CONF.format(host=self.name, interface=interface))
        proc = self.start(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f", conf])
        if not proc.lines.wait_for("Server startup complete", 15):
            raise RuntimeError("avahi-daemon did not start: " + proc.lines.text())
        return proc


    def start_rpcbind(self):
        """The namespace's own portmapper, on port 111 of its interfaces and /run/rpcbind.sock of its /run."""
        proc = self.start(["rpcbind", "-f", "-w"])
        end = time.monotonic() + 10
        while self.run(["test", "-S", "/run/rpcbind.sock"]).returncode != 0:
            if proc.poll() is not None or time.monotonic() > end:
                raise RuntimeError("rpcbind did not start: " + proc.lines.text())
            time.sleep(0.05)
        return proc


class NetPair:
    """Two namespaces joined by a veth pair: .server (address .server_ip on .server_if) and .client (.client_ip
    on .client_if). Names and addresses come from the pid, so tests running at once never meet."""

    def __init__(self, tag="mdns"):
        pid = os.getpid()
        self._procs = []
        self._namespaces = []
        self.dir = tempfile.mkdtemp(prefix="tavlo-netpair-%d-" % pid)
        try:
            self.server = Namespace("%ss%d" % (tag, pid), self)
            self.client = Namespace("%sc%d" % (tag, pid), self)
            # Interface names have at most 15 characters.
            self.server_if, self.client_if = "vs%d" % pid, "vc%d" % pid
            net = "10.231.%d" % (pid % 250 + 1)
            self.server_ip, self.client_ip = net + ".1", net + ".2"
            subprocess.run(["ip", "link", "add", self.server_if, "netns", self.server.name, "type", "veth", "peer",
                            "name", self.client_if, "netns", self.client.name], check=True)
            for ns, interface, ip in ((self.server, self.server_if, self.server_ip),
                                      (self.client, self.client_if, self.client_ip)):
                subprocess.run(["ip", "-n", ns.name, "addr", "add", ip + "/24", "brd", "+", "dev", interface],
                               check=True)
                subprocess.run(["ip", "-n", ns.name, "link", "set", interface, "up"], check=True)
        except BaseException:
            self.close()
            raise

    def _popen(self, args, **kw):
        proc = subprocess.Popen(args, **kw)
        self._procs.append(proc)
        return proc

    def stop(self, proc, timeout=10):
        """SIGTERM to one started process (by its pid), SIGKILL if it lingers; its exit status."""
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        return proc.returncode

    def close(self):
        # Newest first: the programs, then the holders, then the namespaces themselves.
        for proc in reversed(self._procs):
            self.stop(proc, timeout=5)
        for name in self._namespaces:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
