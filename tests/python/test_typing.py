"""The installed type stubs: complete, strict-clean, and true to the module."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="mypy is not installed (pip install '.[test]')")

EXAMPLE = Path(__file__).with_name("typing_example.py")

# Each line misuses the API in a way the stubs must reject; a stub that
# typed anything as Any would let these through silently.
MISUSE = """\
import kelvoq
engine = kelvoq.KelvoEngine(33444)
queue = engine.get_queue("jobs")
queue.pop("t")
message = queue.pop("t", 1)
print(message.content)
queue.push("t", 5)
client = kelvoq.KelvoClient("tcp://127.0.0.1:1")
client.url = "tcp://127.0.0.1:1"
client.get_queue("q").pop("t", "1")
size: str = engine.run()
kelvoq.KelvoQueue(engine, "jobs")
version: int = kelvoq.__version__
kelvoq.KelvoMessage(0, 0, "text")
"""
EXPECTED_ERROR_LINES = {2, 4, 6, 7, 9, 10, 11, 12, 13, 14}


def _mypy(tmp_path: Path, *args: str) -> subprocess.CompletedProcess[str]:
    # Run from an empty directory so that the stubs come from the installed
    # distribution, as they would for a user, not from this source tree.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_example_using_the_whole_api_passes_strict(tmp_path: Path) -> None:
    result = _mypy(tmp_path, "--strict", str(EXAMPLE))
    assert result.returncode == 0, result.stdout + result.stderr


def test_example_runs_against_the_module(tmp_path: Path) -> None:
    result = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_reject_misuse(tmp_path: Path) -> None:
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSE)
    result = _mypy(tmp_path, "--strict", misuse.name)
    flagged = {int(m) for m in re.findall(rf"^{misuse.name}:(\d+): error:", result.stdout, re.MULTILINE)}
    assert flagged == EXPECTED_ERROR_LINES, result.stdout


def test_stubtest_finds_no_difference(tmp_path: Path) -> None:
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kelvoq"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
