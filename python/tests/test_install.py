"""cmake --install puts the package where the system's python3 finds it."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

CMAKE = os.environ.get("TAVLO_CMAKE", "cmake")


def run(*command: str, **env: str) -> subprocess.CompletedProcess:
    result = subprocess.run(command, capture_output=True, text=True, timeout=120, env={**os.environ, **env})
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_the_installed_package_imports_and_drives_the_board(tmp_path: Path) -> None:
    prefix = tmp_path / "prefix"
    run(CMAKE, "--install", os.environ["TAVLO_BUILD_DIR"], "--component", "python", "--prefix", str(prefix))
    folder = prefix / os.environ["TAVLO_PYTHON_INSTALL_DIR"] / "tavlo"
    assert sorted(p.name for p in folder.iterdir()) == [
        "__init__.py", "_board.py", "_native.py", "errors.py", "py.typed"]
    code = "import tavlo; b = tavlo.open(port='sim:slot=3'); b.power[2].current = 0.5; print(tavlo.__file__, b.power[2].current)"
    result = run(sys.executable, "-c", code, PYTHONPATH=str(folder.parent))
    assert result.stdout == f"{folder / '__init__.py'} 0.5\n"


def test_the_usr_prefix_installs_to_debians_dist_packages(tmp_path: Path) -> None:
    build = tmp_path / "build"
    run(CMAKE, "-S", os.environ["TAVLO_SOURCE_DIR"], "-B", str(build), "-G", "Ninja", "-DCMAKE_INSTALL_PREFIX=/usr",
        "-DTAVLO_BUILD_TESTS=OFF", "-DTAVLO_BUILD_BENCH=OFF")
    run(CMAKE, "--install", str(build), "--component", "python", DESTDIR=str(tmp_path / "root"))
    assert (tmp_path / "root/usr/lib/python3/dist-packages/tavlo/py.typed").is_file()
