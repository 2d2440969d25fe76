# The man pages built from --help and from the console guide, and the bash
# completion.
import os
import re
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


def rendered(var):
    """The page as man shows it, without formatting, split into its sections: {title: [lines]}."""
    text = subprocess.run(["man", "-l", os.environ[var]], capture_output=True, text=True, check=True,
                          env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="0")).stdout
    text = re.sub(".\b", "", text)  # overstrike bold and underline
    sections, title = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            title = line.strip()
            sections[title] = []
        elif title:
            sections[title].append(line.strip())
    return sections


def test_tavlo_man_page_sections():
    s = rendered("TAVLO_MAN")
    # The examples a command a line, as one types them; exit statuses a section of their own.
    assert [line for line in s["EXAMPLES"] if line] == [
        "tavlo set analog 2 max=5 volt=3.3V on",
        "tavlo --json get power 1-2",
        "volt=$(tavlo get analog 2 volt)",
        "tavlo monitor --interval 0.5 --count 10",
    ]
    statuses = [line for line in s["EXIT STATUS"] if line]
    assert statuses[:3] == [
        "0      success",
        "1      the board or the bus failed, no board found, or output not written",
        "2      usage error or a value refused",
    ]
    # supervise's own statuses follow, as a paragraph (justified, so its spaces are normalised here).
    assert " ".join(" ".join(statuses[3:]).replace("\u2010 ", "").split()) == (
        "supervise: COMMAND's status (128 + signal; 127: it did not start), 1 when it succeeded but the safe state "
        "failed")
    assert not any("Exit status" in line for line in s["OPTIONS"])
    # It points to files the package installs, not to the source tree.
    text = " ".join(" ".join(lines) for lines in s.values())
    assert "/usr/share/tavlo/schema/" in text and "source tree" not in text
    assert "/usr/share/doc/tavlo-tools/cli.md" in text


def test_console_man_page_has_a_synopsis():
    s = rendered("TAVLO_TEST_MAN")
    assert list(s)[1:4] == ["NAME", "SYNOPSIS", "DESCRIPTION"]
    assert [line for line in s["SYNOPSIS"] if line] == ["TAVLO-Test [-d | -q]"]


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
    ("tavlo ", ["info", "scan", "get", "set", "name", "off", "monitor", "log", "journal", "sim", "supervise", "run",
                "trigger", "abort", "save", "apply"]),
    ("tavlo name ", ["analog", "power", "digital"]),
    ("tavlo log --f", ["--format"]),
    ("tavlo log --format ", ["csv", "jsonl"]),
    ("tavlo log --interval 100ms --d", ["--duration"]),
    ("tavlo log -o run.csv --w", ["--what"]),
    ("tavlo s", ["scan", "set", "sim", "supervise", "save"]),
    ("tavlo a", ["abort", "apply"]),
    ("tavlo run --tr", ["--trigger"]),
    ("tavlo run --trigger ", ["bus"]),
    ("tavlo --json g", ["get"]),
    ("tavlo --port sim:slot=5 se", ["set"]),
    ("tavlo get ", ["analog", "power", "digital"]),
    ("tavlo set p", ["power"]),
    ("tavlo set analog 1 ", ["volt=", "min=", "max=", "on=", "slew=", "on", "off"]),
    ("tavlo set power 1 of", ["off"]),
    ("tavlo get power 1 c", ["curr", "currmax"]),
    ("tavlo get analog ", ["volt", "min", "max", "on"]),
    ("tavlo get digital 1-3 ", ["on"]),
    ("tavlo set power 1-2 volt=1 c", ["curr=", "currmax=", "currslew="]),
    ("tavlo set digital 3 ", ["on=", "on", "off"]),
    # Bash puts in the part after "=": the state words alone.
    ("tavlo set digital 3 on=o", ["on", "off"]),
    ("tavlo set analog 1,3-5 volt=1 m", ["min=", "max="]),
    ("tavlo --port=sim:slot=5 --json set power 2 cu", ["curr=", "currmax=", "currslew="]),
    ("tavlo --json", ["--json"]),
    ("tavlo sim r", ["reset", "remove"]),
    ("tavlo --sl", ["--slot"]),
    ("tavlo monitor --c", ["--count", "--channel", "--csv"]),
    ("tavlo --slot ", []),
])
def test_completion(line, want):
    assert complete(line) == want
