#!/usr/bin/python3
"""Runs the pip route of docs/python.md as written, offline, in a scratch folder holding a copy of python/, with a
python3 first on PATH that is not Debian's (it fails when run): the route must not depend on it. The package pip
installed must then load the build's libraries and read the board.

Usage: pip_route.py SOURCE_DIR BUILD_DIR WORK_DIR
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys


def main():
    source, build, work = (pathlib.Path(a).resolve() for a in sys.argv[1:4])
    guide = (source / "docs" / "python.md").read_text()
    found = re.search(r"^With pip\b.*?^```\n(.*?)^```$", guide, re.M | re.S)
    if not found:
        print("docs/python.md: no code block after \"With pip\"")
        return 1
    route = found.group(1)
    for package in ("python3-venv", "python3-pip", "python3-setuptools", "python3-wheel"):
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", package], capture_output=True, text=True)
        if status.stdout != "install ok installed":
            print(f"pip route not run: {package} is not installed (scripts/deps.sh test installs it)")
            return 77
    shutil.rmtree(work, ignore_errors=True)
    (work / "other-python").mkdir(parents=True)
    shutil.copytree(source / "python", work / "python",
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    other = work / "other-python" / "python3"
    other.write_text("#!/bin/sh\necho 'not the python3 the route may use' >&2\nexit 3\n")
    other.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL", "VIRTUAL_ENV")}
    env.update(PATH=f"{other.parent}:{env.get('PATH', '/usr/bin:/bin')}", PIP_NO_INDEX="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    run = subprocess.run(["bash", "-e", "-c", route], cwd=work, env=env, capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        print(f"FAILED  the route {route.strip()!r}: status {run.returncode}\n{run.stdout}{run.stderr}")
        return 1
    libs = ":".join(str(build / d) for d in ("driver", "adapter", "common/capi"))
    code = ("import json, tavlo\n"
            "with tavlo.open(port='sim:slot=3') as b:\n"
            "    b.power[2].current = 0.5\n"
            "    print(json.dumps([tavlo.__file__, b.power[2].current, b.identity.firmware_text]))")
    check = subprocess.run([str(work / "v" / "bin" / "python"), "-c", code], cwd=work, capture_output=True, text=True,
                           env={**env, "TAVLO_LIBRARY_DIR": libs}, timeout=60)
    if check.returncode != 0:
        print(f"FAILED  the installed package: {check.stdout}{check.stderr}")
        return 1
    file, current, firmware = json.loads(check.stdout)
    if not file.startswith(str(work / "v")) or (current, firmware) != (0.5, "1.05"):
        print(f"FAILED  the installed package read {check.stdout!r}")
        return 1
    print(f"ok      {route.strip()}: installed into the virtual environment, reads the board")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
