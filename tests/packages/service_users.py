#!/usr/bin/python3
"""The installed tavlo-scpid as its packaged unit runs it (the unit's ExecStart as the unit's user, on the shared
simulated bus it gets with no KORVAN_PORT, its RuntimeDirectory= and StateDirectory=), and the users of the machine
reaching the board it serves: root's `tavlo` and Python go through it ("through tavlo-scpid (pid N)") and see what
another user set; a member of group tavlo may; `nobody` is refused by the socket's permissions with the way to join
the group. The server's network is a namespace of this test's own (nothing it announces leaves it); its local socket
is a file, reached from here. Everything started and made is stopped and removed, also when a check fails.

Usage: service_users.py [UNIT]   (as root, with the packages installed)
"""
import os
import pathlib
import pwd
import re
import shlex
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "pylib"))
from netpair import NetPair  # noqa: E402

UNIT = pathlib.Path("/usr/lib/systemd/system/tavlo-scpid.service")
MEMBER = "tavlotst"  # a user of the test's own, in group tavlo


def setting(unit, key):
    found = re.search(rf"^{key}=(.*)$", unit, re.M)
    return found.group(1).strip() if found else None


def as_user(user, args, **kw):
    """args run as user with that user's groups, in a clean environment (no KORVAN_PORT: the default bus)."""
    env = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "HOME=/"]
    command = env + args if user == "root" else ["setpriv", f"--reuid={user}", f"--regid={user}",
                                                   "--init-groups"] + env + args
    return subprocess.run(command, capture_output=True, text=True, timeout=30, **kw)


def main():
    unit = UNIT.read_text() if len(sys.argv) < 2 else pathlib.Path(sys.argv[1]).read_text()
    command, user = shlex.split(setting(unit, "ExecStart")), setting(unit, "User")
    group = setting(unit, "Group") or user
    failures = []

    def check(name, ok, detail=""):
        print(f"{'ok     ' if ok else 'FAILED '} {name}")
        if not ok:
            failures.append(name)
            print("".join("        " + line + "\n" for line in str(detail).splitlines()), end="")

    made_user = subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--groups", group,
                                MEMBER], capture_output=True, text=True).returncode == 0
    made = []
    try:
        with NetPair("usr") as pair:
            for key, base in (("StateDirectory", "/var/lib"), ("RuntimeDirectory", "/run")):
                name = setting(unit, key)
                if not name:
                    continue
                path = f"{base}/{name}"
                if not os.path.exists(path):
                    made.append(path)
                subprocess.run(["install", "-d", "-o", user, "-g", group, "-m",
                                setting(unit, key + "Mode") or "0755", path], check=True)
            command[command.index("--listen") + 1] = f"{pair.server_ip}:5025"
            server = pair.server.start(["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups",
                                        "env", "-u", "KORVAN_PORT", *command])
            started = server.lines.wait_for("listening on", 15)
            check("the service starts on its default simulated bus", started, server.lines.text())
            if started:
                info = as_user("root", ["tavlo", "info"])
                check(f"root's tavlo info: through tavlo-scpid (pid {server.pid})",
                      info.returncode == 0 and f"through tavlo-scpid (pid {server.pid})" in info.stdout,
                      info.stdout + info.stderr)
                set_ = as_user("root", ["tavlo", "set", "analog", "1", "volt=1.25"])
                check("root's tavlo set goes through it", set_.returncode == 0, set_.stdout + set_.stderr)
                check("the server's log names root's write",
                      server.lines.wait_for("user root pid", 5), server.lines.text())
                if made_user:
                    got = as_user(MEMBER, ["tavlo", "get", "analog", "1", "volt"])
                    check(f"a member of group {group} reads what root set", got.stdout.strip() == "1.25",
                          got.stdout + got.stderr)
                py = as_user("root", ["/usr/bin/python3", "-c",
                                      "import tavlo\nwith tavlo.open() as b: print(b.port); print(b.analog[1].voltage)"])
                check("root's Python goes through it and reads the same board",
                      py.returncode == 0 and f"through tavlo-scpid (pid {server.pid})" in py.stdout
                      and py.stdout.strip().endswith("1.25"), py.stdout + py.stderr)
                refused = as_user("nobody", ["tavlo", "get", "analog", "1", "volt"])
                check("nobody is refused by the socket's permissions, told how to join",
                      refused.returncode != 0 and "usermod -aG tavlo" in refused.stderr,
                      refused.stdout + refused.stderr)
            status = pair.stop(server)
            check("SIGTERM ends it (status 0)", status == 0, f"status {status}\n" + server.lines.text())
            # The service's simulated bus, made by this test's server.
            gone = as_user(user, ["tavlo", "sim", "remove"])
            check("its simulated bus removed", gone.returncode == 0, gone.stdout + gone.stderr)
    finally:
        for path in made:
            subprocess.run(["rm", "-rf", path])
        if made_user:
            subprocess.run(["userdel", MEMBER], capture_output=True)
    return 1 if failures else 0


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("service_users.py: needs root (a user of its own, the unit's user, a network namespace)")
        sys.exit(1)
    pwd.getpwnam("tavlo")
    sys.exit(main())
