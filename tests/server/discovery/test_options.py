# --mdns and --no-mdns as tavlo-scpid reads them: flags without values, the last one wins, both in --help.
import subprocess

import pytest

from conftest import SERVER


@pytest.mark.parametrize("args, message", [
    (["--mdns=yes"], "tavlo-scpid: option --mdns takes no value\nTry 'tavlo-scpid --help'.\n"),
    (["--no-mdns=1"], "tavlo-scpid: option --no-mdns takes no value\nTry 'tavlo-scpid --help'.\n"),
])
def test_flags_take_no_value(args, message):
    r = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", message)


def test_help_names_both():
    out = subprocess.run([SERVER, "--help"], capture_output=True, text=True, timeout=10, check=True).stdout
    assert ("  --mdns               announce the instrument over mDNS/DNS-SD (avahi-daemon)\n"
            "                       even when it listens on loopback only\n"
            "  --no-mdns            never announce it (default: announce the services that\n"
            "                       listen beyond loopback)\n") in out
