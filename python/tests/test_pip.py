"""pip installs the package into a virtual environment, offline, from Debian's setuptools."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest


def run(*command: str, cwd: Path, **env: str) -> subprocess.CompletedProcess:
    base = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL")}
    result = subprocess.run(command, capture_output=True, text=True, timeout=240, cwd=cwd,
                            env={**base, "PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1", **env})
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_pip_installs_the_package_into_a_virtual_environment(tmp_path: Path) -> None:
    if subprocess.run([sys.executable, "-c", "import ensurepip, setuptools"], capture_output=True).returncode:
        pytest.skip("python3-venv or python3-setuptools missing (scripts/deps.sh installs them)")
    # A copy of the source, so that the build leaves nothing in the tree.
    source = tmp_path / "python"
    shutil.copytree(Path(__file__).parents[1], source, ignore=shutil.ignore_patterns("tests", "__pycache__", "build",
                                                                                     "*.egg-info"))
    venv = tmp_path / "v"
    run(sys.executable, "-m", "venv", "--system-site-packages", str(venv), cwd=tmp_path)
    run(str(venv / "bin" / "pip"), "install", "--no-build-isolation", str(source), cwd=tmp_path)
    code = ("import tavlo, json\n"
            "b = tavlo.open(port='sim:slot=3')\n"
            "b.power[2].current = 0.5\n"
            "print(json.dumps([tavlo.__file__, tavlo.__version__, b.power[2].current, b.identity.firmware_text]))")
    result = run(str(venv / "bin" / "python"), "-c", code, cwd=tmp_path)
    import json
    file, version, current, firmware = json.loads(result.stdout)
    assert file.startswith(str(venv)) and file.endswith("/tavlo/__init__.py")
    assert version == __import__("tavlo").__version__
    assert (current, firmware) == (0.5, "1.05")
    listing = run(str(venv / "bin" / "pip"), "show", "-f", "tavlo", cwd=tmp_path).stdout
    assert "tavlo/_board.py" in listing and "tavlo/py.typed" in listing
    assert not [line for line in listing.splitlines() if line.strip().endswith(".so")]  # no compiled code
