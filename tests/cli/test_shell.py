# The man pages built from --help and from the console guide, and the bash
# completion.
import os
import subprocess

import pytest


@pytest.mark.parametrize("var,whatis", [
    ("TAVLO_MAN", "tavlo - set and read the outputs of a TAVLO laboratory output board from the shell"),
    ("TAVLO_TEST_MAN", "TAVLO-Test - interactive test console of the TAVLO laboratory output board"),
])
def test_man_page(var, whatis):
    page = os.environ[var]
    # lexgrog reads the NAME section as whatis and apropos do.
    r = subprocess.run(["lexgrog", page], capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (0, f'{page}: "{whatis}"\n')
    r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                       env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="0"))
    assert (r.returncode, r.stderr) == (0, "")
    assert len(r.stdout.splitlines()) > 20


def test_tavlo_man_page_has_every_option():
    text = subprocess.run(["man", "-l", os.environ["TAVLO_MAN"]], capture_output=True, text=True,
                          env=dict(os.environ, MANWIDTH="200")).stdout
    for word in ("--port", "--slot", "--json", "--interval", "--count", "KORVAN_PORT", "TAVLO_SLOT", "TAVLO-Test(1)"):
        assert word in text, word


def complete(line):
    """The completions bash offers for line (the cursor at its end)."""
    script = f"""
        source {os.environ['TAVLO_COMPLETION']}
        COMP_LINE='{line}'
        COMP_POINT=${{#COMP_LINE}}
        _tavlo
        printf '%s\\n' "${{COMPREPLY[@]}}"
        complete -p tavlo
    """
    r = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[-1] == "complete -F _tavlo tavlo"
    return [x for x in lines[:-1] if x]


@pytest.mark.parametrize("line,want", [
    ("tavlo ", ["info", "scan", "get", "set", "off", "monitor", "sim"]),
    ("tavlo s", ["scan", "set", "sim"]),
    ("tavlo --json g", ["get"]),
    ("tavlo --port sim:slot=5 se", ["set"]),
    ("tavlo get ", ["analog", "power", "digital"]),
    ("tavlo set p", ["power"]),
    ("tavlo set analog 1 ", ["volt=", "min=", "max=", "on="]),
    ("tavlo set power 1-2 volt=1 c", ["curr=", "currmax="]),
    ("tavlo set digital 3 ", ["on="]),
    # Bash puts in the part after "=": the state words alone.
    ("tavlo set digital 3 on=o", ["on", "off"]),
    ("tavlo set analog 1,3-5 volt=1 m", ["min=", "max="]),
    ("tavlo --port=sim:slot=5 --json set power 2 cu", ["curr=", "currmax="]),
    ("tavlo --json", ["--json"]),
    ("tavlo sim r", ["reset", "remove"]),
    ("tavlo --sl", ["--slot"]),
    ("tavlo monitor --c", ["--count"]),
    ("tavlo --slot ", []),
])
def test_completion(line, want):
    assert complete(line) == want
