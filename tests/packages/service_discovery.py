#!/usr/bin/python3
"""The installed tavlo-scpid as its packaged unit runs it (the unit's ExecStart, as the unit's user with its groups),
serving the network of a namespace pair of this test's own (an admin's drop-in would give it a LAN address), with
an rpcbind, a system bus and an avahi-daemon of the pair's own: it registers with rpcbind (rpcinfo and lxi from the
other namespace find it over VXI-11) and announces itself over Avahi (avahi-browse there resolves it). Nothing it
sends leaves the pair; everything started is stopped, also when a check fails.

Usage: service_discovery.py [UNIT]   (as root, with the packages installed; UNIT: the installed unit by default)
"""
import os
import pathlib
import pwd
import re
import shlex
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "pylib"))
from netpair import NetPair  # noqa: E402

UNIT = pathlib.Path("/usr/lib/systemd/system/tavlo-scpid.service")


def setting(unit, key):
    found = re.search(rf"^{key}=(.*)$", unit, re.M)
    return found.group(1).strip() if found else None


def browse(pair, service_type, address, timeout=20):
    """avahi-browse's resolved line for service_type at address, from the client's namespace ("" if none came)."""
    end = time.monotonic() + timeout
    while True:
        out = pair.client.run(["avahi-browse", "-r", "-p", "-t", "-k", service_type], timeout=30).stdout
        lines = [line for line in out.splitlines() if line.startswith("=") and f";{address};" in line]
        if lines or time.monotonic() > end:
            return lines[0] if lines else ""
        time.sleep(0.5)


def main():
    unit = (pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else UNIT).read_text()
    command, user = shlex.split(setting(unit, "ExecStart")), setting(unit, "User")
    if not command or not user:
        print("the unit has no ExecStart or User")
        return 1
    failures = []

    def check(name, ok, detail=""):
        print(f"{'ok     ' if ok else 'FAILED '} {name}")
        if not ok:
            failures.append(name)
            print("".join("        " + line + "\n" for line in str(detail).splitlines()), end="")

    with NetPair("pkg") as pair:
        pair.server.start_rpcbind()
        for ns, interface in ((pair.server, pair.server_if), (pair.client, pair.client_if)):
            ns.start_dbus()
            ns.start_avahi(interface)
        # The unit's command, serving the pair's network in place of loopback, on a simulated board of its own.
        listen = f"{pair.server_ip}:5025"
        if "--listen" in command:
            command[command.index("--listen") + 1] = listen
        else:
            command += ["--listen", listen]
        # The folders systemd makes for the unit (StateDirectory=, RuntimeDirectory=), owned by its user, and
        # removed again afterwards when they were not there before.
        group = setting(unit, "Group") or user
        made = []
        for key, base in (("StateDirectory", "/var/lib"), ("RuntimeDirectory", "/run")):
            name = setting(unit, key)
            if not name:
                continue
            path = f"{base}/{name}"
            if pair.server.run(["test", "-e", path]).returncode != 0:
                made.append(path)
            pair.server.run(["install", "-d", "-o", user, "-g", group, "-m", setting(unit, key + "Mode") or "0755",
                             path])
        server = pair.server.start(["setpriv", f"--reuid={user}", f"--regid={group}",
                                    "--init-groups", "env", "KORVAN_PORT=sim", *command])
        started = server.lines.wait_for("listening on", 15)
        check("the service starts", started, server.lines.text())
        if started:
            uid = next((line.split()[1] for line in open(f"/proc/{server.pid}/status") if line.startswith("Uid:")),
                       None)
            check(f"it runs as user {user}", uid == str(pwd.getpwnam(user).pw_uid), f"uid {uid}")
            check("it says it registered with rpcbind", server.lines.wait_for("registered with the portmapper", 10)
                  and "no portmapper" not in server.lines.text(), server.lines.text())
            rpcinfo = pair.client.run(["rpcinfo", "-p", pair.server_ip]).stdout
            check("rpcinfo -p from the other namespace lists VXI-11 (program 395183, tcp)",
                  re.search(r"^\s*395183\s+1\s+tcp\s+\d+", rpcinfo, re.M), rpcinfo)
            idn = pair.client.run(["lxi", "scpi", "--address", pair.server_ip, "*IDN?"])
            check("lxi scpi over VXI-11 from the other namespace: *IDN?", idn.stdout.startswith("TAVLO,"),
                  idn.stdout + idn.stderr)
            check("it says it announced over Avahi", server.lines.wait_for("mDNS: announced", 20),
                  server.lines.text())
            for service_type, port in (("_scpi-raw._tcp", "5025"), ("_vxi-11._tcp", "111")):
                line = browse(pair, service_type, pair.server_ip)
                check(f"avahi-browse from the other namespace resolves {service_type} at {pair.server_ip} port "
                      f"{port}", line.split(";")[8:9] == [port], line or "nothing resolved")
        status = pair.stop(server)
        check("SIGTERM ends it (status 0) and it takes back its registration",
              status == 0 and "registration with the portmapper removed" in server.lines.text(),
              f"status {status}\n" + server.lines.text())
        for path in made:
            pair.server.run(["rm", "-rf", path])
    return 1 if failures else 0


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("service_discovery.py: needs root (network namespaces)")
        sys.exit(1)
    sys.exit(main())
