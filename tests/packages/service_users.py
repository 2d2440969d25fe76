#!/usr/bin/python3
"""The installed tavlo-scpid as its packaged unit runs it (the unit's ExecStart as the unit's user, on the shared
simulated bus it gets with no KORVAN_PORT, its RuntimeDirectory= and StateDirectory=), and the users of the machine
reaching the board it serves: root's `tavlo` and Python go through it ("through tavlo-scpid (pid N)") and see what
another user set; a member of group tavlo may; `nobody` is refused by the socket's permissions with the way to join
the group; the console of a user is refused naming the service. The server listens on loopback and neither
registers nor announces itself (the discovery test covers that, in namespaces of its own). Everything started and
made is stopped and removed, also when a check fails.

Usage: service_users.py [UNIT]   (as root, with the packages installed)
"""
import os
import pathlib
import pwd
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import time

UNIT = pathlib.Path("/usr/lib/systemd/system/tavlo-scpid.service")
MEMBER = "tavlotst"  # a user of the test's own, in group tavlo


def setting(unit, key):
    found = re.search(rf"^{key}=(.*)$", unit, re.M)
    return found.group(1).strip() if found else None


def as_user(user, args, **kw):
    """args run as user with that user's groups, in a clean environment (no KORVAN_PORT: the default bus)."""
    env = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "HOME=/"]
    entry = pwd.getpwnam(user)
    command = env + args if user == "root" else ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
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
    server = None
    try:
        for key, base in (("StateDirectory", "/var/lib"), ("RuntimeDirectory", "/run")):
            name = setting(unit, key)
            if not name:
                continue
            path = f"{base}/{name}"
            if not os.path.exists(path):
                made.append(path)
            subprocess.run(["install", "-d", "-o", user, "-g", group, "-m", setting(unit, key + "Mode") or "0755",
                            path], check=True)
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        command[command.index("--listen") + 1] = f"127.0.0.1:{probe.getsockname()[1]}"
        probe.close()
        log = tempfile.TemporaryFile("w+")
        server = subprocess.Popen(["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups",
                                   "env", "-u", "KORVAN_PORT", *command, "--no-mdns", "--no-vxi11"],
                                  stdout=log, stderr=subprocess.STDOUT)

        def server_log():
            log.seek(0)
            return log.read()

        end = time.monotonic() + 15
        while "listening on" not in server_log() and server.poll() is None and time.monotonic() < end:
            time.sleep(0.05)
        started = "listening on" in server_log()
        check("the service starts on its default simulated bus", started, server_log())
        if started:
            through = f"through tavlo-scpid (pid {server.pid})"
            info = as_user("root", ["tavlo", "info"])
            check(f"root's tavlo info: {through}", info.returncode == 0 and through in info.stdout,
                  info.stdout + info.stderr)
            set_ = as_user("root", ["tavlo", "set", "analog", "1", "volt=1.25"])
            check("root's tavlo set goes through it", set_.returncode == 0, set_.stdout + set_.stderr)
            # The server's logger writes from its own queue: the line comes a moment after the reply.
            end = time.monotonic() + 5
            while "local client user root pid" not in server_log() and time.monotonic() < end:
                time.sleep(0.05)
            check("the server's log names root's write", "local client user root pid" in server_log(), server_log())
            if made_user:
                got = as_user(MEMBER, ["tavlo", "get", "analog", "1", "volt"])
                check(f"a member of group {group} reads what root set", got.stdout.strip() == "1.25",
                      got.stdout + got.stderr)
            py = as_user("root", ["/usr/bin/python3", "-c",
                                  "import tavlo\nwith tavlo.open() as b: print(b.port); print(b.analog[1].voltage)"])
            check("root's Python goes through it and reads the same board",
                  py.returncode == 0 and through in py.stdout and py.stdout.strip().endswith("1.25"),
                  py.stdout + py.stderr)
            refused = as_user("nobody", ["tavlo", "get", "analog", "1", "volt"])
            check("nobody is refused by the socket's permissions, told how to join",
                  refused.returncode != 0 and "usermod -aG tavlo" in refused.stderr, refused.stdout + refused.stderr)
            console = as_user("root", ["TAVLO-Test", "-q"], input="\x1b")
            check("root's console is refused, naming the service",
                  console.returncode == 1 and f"is owned by tavlo-scpid (pid {server.pid})" in console.stdout,
                  console.stdout + console.stderr)
        server.terminate()
        status = server.wait(timeout=10)
        check("SIGTERM ends it (status 0)", status == 0, f"status {status}\n" + server_log())
        # The service's simulated bus, made by this test's server.
        gone = as_user(user, ["tavlo", "sim", "remove"])
        check("its simulated bus removed", gone.returncode == 0, gone.stdout + gone.stderr)
    finally:
        if server and server.poll() is None:
            server.kill()
            server.wait()
        for path in made:
            subprocess.run(["rm", "-rf", path])
        if made_user:
            subprocess.run(["userdel", MEMBER], capture_output=True)
    return 1 if failures else 0


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("service_users.py: needs root (a user of its own, the unit's user)")
        sys.exit(1)
    pwd.getpwnam("tavlo")
    sys.exit(main())
