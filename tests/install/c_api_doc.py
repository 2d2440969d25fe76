#!/usr/bin/python3
"""Builds and runs the C example of docs/c-api.md both ways the guide gives, with the guide's own commands:
from the source tree (its first sh block, run at the top of a tree whose build/ is BUILD_DIR) and installed (its
second sh block, after installing the runtime and dev components into a scratch prefix, pkg-config and the loader
pointed there). Each run must print the guide's output exactly, on a fresh shared simulated bus of its own.

Usage: c_api_doc.py SOURCE_DIR BUILD_DIR LIBDIR WORK_DIR
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys


def fenced(text, lang):
    return re.findall(rf"^```{lang}\n(.*?)^```$", text, re.M | re.S)


def main():
    source, build = (pathlib.Path(a).resolve() for a in sys.argv[1:3])
    libdir, work = sys.argv[3], pathlib.Path(sys.argv[4])
    guide = (source / "docs" / "c-api.md").read_text()
    program = fenced(guide, "c")
    shells = fenced(guide, "sh")
    printed = re.search(r"^It prints.*?^```\n(.*?)^```$", guide, re.M | re.S)
    if len(program) != 1 or len(shells) != 2 or not printed:
        print("docs/c-api.md: expected one C example, its output after \"It prints\" and two sh blocks "
              f"(source tree, installed); found {len(program)} C, {len(shells)} sh blocks")
        return 1
    expected = printed.group(1)

    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    prefix = work / "prefix"
    bus = f"capi-doc-{os.getpid()}"
    failures = 0
    try:
        for way, script in (("source tree", shells[0]), ("installed", shells[1])):
            folder = work / way.replace(" ", "-")
            folder.mkdir()
            (folder / "example.c").write_text(program[0])
            env = {k: v for k, v in os.environ.items() if k not in ("TAVLO_SLOT", "KORVAN_TRACE", "LD_LIBRARY_PATH",
                                                                     "PKG_CONFIG_PATH", "CPATH", "LIBRARY_PATH")}
            # The guide's program opens KORVAN_PORT's port, unset the shared bus "default": here one of its own.
            env["KORVAN_PORT"] = f"sim:shared={bus}"
            if way == "source tree":
                # The top of a source tree whose build/ is this build.
                for entry in source.iterdir():
                    if entry.name not in ("build", ".git"):
                        (folder / entry.name).symlink_to(entry)
                (folder / "build").symlink_to(build)
            else:
                for component in ("runtime", "dev"):
                    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix), "--component",
                                    component], check=True, stdout=subprocess.DEVNULL)
                env["PKG_CONFIG_PATH"] = str(prefix / libdir / "pkgconfig")
                env["LD_LIBRARY_PATH"] = str(prefix / libdir)
                # A build for /usr names /usr in its .pc files; the scratch prefix stands in for it.
                script = "pkg-config() { command pkg-config --define-variable=prefix=" + str(prefix) + ' "$@"; }\n' \
                    + script
            pathlib.Path(f"/dev/shm/korvan-sim-{os.geteuid()}-{bus}").unlink(missing_ok=True)
            run = subprocess.run(["bash", "-e", "-c", script], cwd=folder, env=env, capture_output=True, text=True,
                                 timeout=120)
            if run.returncode != 0 or run.stdout != expected:
                failures += 1
                print(f"FAILED  {way}: status {run.returncode}\n--- printed:\n{run.stdout}--- expected:\n{expected}"
                      f"--- standard error:\n{run.stderr}")
            else:
                print(f"ok      {way}: the guide's commands build the example, which prints the guide's output")
    finally:
        pathlib.Path(f"/dev/shm/korvan-sim-{os.geteuid()}-{bus}").unlink(missing_ok=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
