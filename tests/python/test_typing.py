"""The .pyi stub, checked by mypy on a well-typed and an ill-typed example."""

import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).parent
PACKAGE_ROOT = HERE.parents[1] / "python"


def test_stub_accepts_good_and_rejects_bad_usage(tmp_path):
    pytest.importorskip("mypy")
    samples = HERE / "typecheck_samples"
    good, bad = samples / "good_usage.py", samples / "bad_usage.py"
    r = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
         "--cache-dir", str(tmp_path), str(good), str(bad)],
        env=dict(os.environ, MYPYPATH=str(PACKAGE_ROOT)),
        capture_output=True, text=True, timeout=300,
    )
    errors = [line for line in r.stdout.splitlines() if ": error:" in line]
    assert not [e for e in errors if "good_usage.py" in e], r.stdout
    expected = {
        i + 1 for i, line in enumerate(bad.read_text().splitlines()) if line.endswith("# error")
    }
    reported = {int(e.split(":")[1]) for e in errors if "bad_usage.py" in e}
    assert reported == expected, r.stdout


def test_stub_matches_the_compiled_module(tmp_path):
    pytest.importorskip("mypy")
    pytest.importorskip("vantrel._vantrel")
    r = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull,
         "vantrel._vantrel"],
        env=dict(os.environ, MYPYPATH=str(PACKAGE_ROOT), MYPY_CACHE_DIR=str(tmp_path),
                 PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
        capture_output=True, text=True, timeout=300,
    )
    assert r.returncode == 0, r.stdout + r.stderr
