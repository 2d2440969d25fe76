#!/usr/bin/python3
"""Runs the README's code blocks, in order, in one shell, against a build tree, and checks what they print.

Usage: run_readme.py README BUILD_DIR

Every fenced block is a shell block and runs, unless an HTML comment right before it says
<!-- README test: not run (WHY) -->; the run names each block it leaves out and why. A block after
<!-- README test: needs a portmapper --> runs only where one answers on 127.0.0.1 port 111 (the test runs the
README in a network namespace with an rpcbind of its own where it may: in_portmap_namespace.sh); elsewhere it is
left out, and the run says so. A ```text block that
follows a block shows what that block prints: each of its lines must appear in the block's output (standard
output and error together), in that order, other lines in between allowed; "..." in a line stands for any text,
a line of "..." alone for any lines, and runs of blanks count as one. A block must end with status 0.

The blocks run in a scratch folder whose entries are the source tree's, but build/ is BUILD_DIR, with one bash
reading them in turn (a server started with & in one block serves the next ones). The README's simulated shared
bus "default" is a bus of this run alone (KORVAN_PORT names it), and its ports 5025 and 8080 are free ports:
both are replaced in the blocks and in the outputs they show. A block that starts a job with & is given time to
print its first lines. Jobs still running at the end are killed, by their process ids.
"""
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = re.compile(r"<!--\s*README test:\s*not run\s*\((.+?)\)\s*-->", re.S)
NEEDS_PORTMAPPER = re.compile(r"<!--\s*README test:\s*needs a portmapper\s*-->")
BLOCK_TIMEOUT = 120


def blocks(text):
    """(line number, body, expected output or None, reason to skip or None) for each block to run."""
    lines = text.splitlines()
    found, i, skip = [], 0, None
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^(```+)\s*(\S*)\s*$", line)
        if m := SKIP.search(line):
            skip = m.group(1)  # for the block right after it
        elif NEEDS_PORTMAPPER.search(line):
            skip = None if portmapper_answers() else "needs a portmapper; none answers on 127.0.0.1 port 111"
        elif fence:
            ticks, lang, start = fence.group(1), fence.group(2), i + 1
            i = start
            while i < len(lines) and lines[i].rstrip() != ticks:
                i += 1
            body = "\n".join(lines[start:i])
            if lang == "text":
                if found and found[-1][2] is None:
                    found[-1] = found[-1][:2] + (body,) + found[-1][3:]
            else:
                found.append((start, body, None, skip))
            skip = None
        elif line.strip():
            skip = None
        i += 1
    return found


def portmapper_answers():
    try:
        socket.create_connection(("127.0.0.1", 111), timeout=2).close()
        return True
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def line_pattern(expected):
    parts = [re.escape(p) for p in re.sub(r"\s+", " ", expected.strip()).split("...")]
    return re.compile(".*".join(parts))


def check_output(expected, actual):
    """None when every expected line is found in order in actual; otherwise what is missing."""
    got = [re.sub(r"\s+", " ", line.strip()) for line in actual.splitlines()]
    at = 0
    for want in expected.splitlines():
        if want.strip() in ("", "..."):
            continue
        pattern = line_pattern(want)
        while at < len(got) and not pattern.fullmatch(got[at]):
            at += 1
        if at == len(got):
            return want
        at += 1
    return None


def main():
    readme, build = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    source = readme.parent
    bus = f"readme-{os.getpid()}"
    ports = {"5025": str(free_port()), "8080": str(free_port())}

    def localise(text):
        for port, free in ports.items():
            text = re.sub(rf"\b{port}\b", free, text)
        return text.replace("'default'", f"'{bus}'").replace('"default"', f'"{bus}"')

    work = pathlib.Path(tempfile.mkdtemp(prefix=f"tavlo-readme-{os.getpid()}-"))
    for entry in source.iterdir():
        if entry.name not in ("build", ".git"):
            (work / entry.name).symlink_to(entry)
    (work / "build").symlink_to(build)
    env = {k: v for k, v in os.environ.items() if k not in ("TAVLO_SLOT", "KORVAN_TRACE")}
    env["KORVAN_PORT"] = f"sim:shared={bus}"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    shell = subprocess.Popen(["bash"], cwd=work, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, start_new_session=True)
    failures, ran = [], 0

    def say(command):
        shell.stdin.write(command + "\n")
        shell.stdin.flush()

    def answer(marker, timeout):
        deadline = time.monotonic() + timeout
        seen = ""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([shell.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            line = shell.stdout.readline()
            if not line:
                break
            if line.startswith(marker):
                return line[len(marker):].strip()
            seen += line
        raise TimeoutError(f"no end of the block within {timeout} s; the shell said: {seen!r}")

    try:
        for n, (line, body, expected, skip) in enumerate(blocks(readme.read_text())):
            if skip:
                print(f"README line {line}: not run ({skip})")
                continue
            out = work / f"block-{n}.out"
            marker = f"__README_BLOCK_{n}_DONE__ "
            say(f"{{\n{localise(body)}\n}} >{out} 2>&1 </dev/null; echo \"{marker}$?\"")
            status = answer(marker, BLOCK_TIMEOUT)
            if re.search(r"&\s*(#.*)?$", body, re.M):
                # A job in the background: let it print its first lines (a server, that it listens).
                size, still = -1, 0
                for _ in range(50):
                    time.sleep(0.1)
                    now = out.stat().st_size
                    still = still + 1 if now == size and now > 0 else 0
                    size = now
                    if still >= 3:
                        break
            ran += 1
            text = out.read_text(errors="replace")
            problem = None
            if status != "0":
                problem = f"ended with status {status}"
            elif expected is not None and (missing := check_output(localise(expected), text)):
                problem = f"did not print {missing!r}"
            print(f"README line {line}: {'FAILED, ' + problem if problem else 'ok'}")
            if problem:
                failures.append(line)
                print("  block:\n" + "\n".join("    " + l for l in localise(body).splitlines()))
                print("  output:\n" + "\n".join("    " + l for l in text.splitlines()))
    finally:
        say("jobs -p; echo __README_JOBS__ 0")
        try:
            pids = []
            while True:
                ready, _, _ = select.select([shell.stdout], [], [], 5)
                line = shell.stdout.readline() if ready else ""
                if not line or line.startswith("__README_JOBS__"):
                    break
                if line.strip().isdigit():
                    pids.append(int(line))
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGTERM)
                    print(f"stopped the README's job {pid}, still running at the end")
                except ProcessLookupError:
                    pass  # ended, not yet reaped by the shell
        finally:
            shell.stdin.close()
            shell.wait(timeout=10)
            pathlib.Path(f"/dev/shm/korvan-sim-{os.geteuid()}-{bus}").unlink(missing_ok=True)
            shutil.rmtree(work, ignore_errors=True)
    print(f"{ran} blocks run, {len(failures)} failed")
    if not ran:
        print("no block ran")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
