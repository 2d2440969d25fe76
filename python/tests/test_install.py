"""cmake --install puts the package where the system's python3 finds it."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

CMAKE = os.environ.get("TAVLO_CMAKE", "cmake")


def run(*command: str, **env: str) -> subprocess.CompletedProcess:
    base = dict(os.environ)
    if command[0] == CMAKE:  # cmake and its compiler checks need no sanitizer runtime
        base.pop("LD_PRELOAD", None)
    result = subprocess.run(command, capture_output=True, text=True, timeout=120, env={**base, **env})
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_the_installed_package_imports_and_drives_the_board(tmp_path: Path) -> None:
    prefix = tmp_path / "prefix"
    run(CMAKE, "--install", os.environ["TAVLO_BUILD_DIR"], "--component", "python", "--prefix", str(prefix))
    folder = prefix / os.environ["TAVLO_PYTHON_INSTALL_DIR"] / "tavlo"
    assert sorted(p.name for p in folder.iterdir()) == [
        "__init__.py", "_board.py", "_channels.py", "_native.py", "_record.py", "_records.py", "_sequence.py",
        "_session.py",
        "_version.py",
        "errors.py", "py.typed"]
    code = "import tavlo; b = tavlo.open(port='sim:slot=3'); b.power[2].current = 0.5; print(tavlo.__file__, b.power[2].current)"
    result = run(sys.executable, "-c", code, PYTHONPATH=str(folder.parent))
    assert result.stdout == f"{folder / '__init__.py'} 0.5\n"


@pytest.mark.parametrize("prefix,folder", [
    ("/usr", "lib/python3/dist-packages"),
    ("/usr/local", f"lib/python{sys.version_info[0]}.{sys.version_info[1]}/dist-packages"),
    ("/opt/tavlo", "lib/python3/dist-packages"),
])
def test_the_install_folder_is_where_the_system_python_looks(prefix: str, folder: str) -> None:
    script = Path(__file__).parent / "print_install_dir.cmake"
    result = run(CMAKE, f"-DPREFIX={prefix}", f"-DPYTHON={sys.executable}", "-P", str(script))
    assert result.stdout == f"{folder}\n"
    if prefix != "/opt/tavlo":
        assert str(Path(prefix) / folder) in sys.path


def test_the_package_keeps_no_copy_of_the_board_rules() -> None:
    # The rules live in libTAVLOBoard; the package calls no driver or adapter function but their versions.
    import re
    package = Path(__file__).parents[1] / "tavlo"
    calls = set()
    for source in package.glob("*.py"):
        # Calls on a loaded library (lib.NAME) and declarations ("NAME": (restype, argtypes)).
        text = source.read_text()
        calls |= set(re.findall(r"\.((?:TAVLO|KORVAN)_[A-Z][a-z][A-Za-z0-9]*)\b", text))
        calls |= set(re.findall(r'"((?:TAVLO|KORVAN)_[A-Za-z0-9]+)": \(', text))
    assert calls == {"TAVLO_Version", "KORVAN_Version"}
