"""Every code block of docs/guide.md runs as written, and so does the demo. A block marked
<!-- needs: ... --> skips when a service it needs is absent, as the rest of the suite does."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import PG_URL, create_database, drop_database, with_database

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "guide.md"
NODE_MODULES = ROOT / "tests" / "peers" / "node_modules"


def guide_blocks():
    """(id, needs, code) of each python block: the id is its section and its number in it."""
    blocks, section, count = [], "top", {}
    needs = set()
    lines = GUIDE.read_text().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = re.sub(r"[^a-z0-9]+", "-", line[3:].lower()).strip("-")
        m = re.fullmatch(r"<!-- needs: (.*) -->", line.strip())
        if m:
            needs = set(m.group(1).split())
        elif line.strip() == "```python":
            end = lines.index("```", i + 1)
            count[section] = count.get(section, 0) + 1
            blocks.append((f"{section}-{count[section]}", needs, "\n".join(lines[i + 1:end])))
            needs, i = set(), end
        elif line.strip():
            needs = set()
        i += 1
    return blocks


def run(code, env, cwd):
    path = {"PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=dict(os.environ, **path, **env),
                          capture_output=True, text=True, timeout=180)


@pytest.fixture
def services():
    """The settings a block's needs call for; skips when a service is absent."""
    made = []

    def settings(needs):
        env = {}
        if "postgres" in needs:
            if PG_URL is None:
                pytest.skip("VANTREL_TEST_PG_URL is unset (start scripts/services first)")
            made.append(create_database())
            env["VANTREL_PG_DSN"] = with_database(PG_URL, made[-1])
        if "s3" in needs:
            endpoint = os.environ.get("VANTREL_TEST_S3_ENDPOINT")
            if not endpoint:
                pytest.skip("VANTREL_TEST_S3_ENDPOINT unset (scripts/services)")
            env.update(VANTREL_S3_ENDPOINT=endpoint,
                       VANTREL_S3_BUCKET=os.environ.get("VANTREL_TEST_S3_BUCKET", "vantrel-test"),
                       AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing")
        if "node" in needs:
            if shutil.which("node") is None or not NODE_MODULES.is_dir():
                pytest.skip("node or the yjs packages of tests/peers are missing")
            env["YJS_NODE_MODULES"] = str(NODE_MODULES)
        if "libnfs" in needs and shutil.which("nfs-cat") is None:
            pytest.skip("the libnfs command-line tools (libnfs-utils) are missing")
        return env

    yield settings
    for name in made:
        drop_database(name)


@pytest.mark.parametrize("needs, code", [b[1:] for b in guide_blocks()],
                         ids=[b[0] for b in guide_blocks()])
def test_guide_block_runs(needs, code, services, tmp_path):
    r = run(code, services(needs), tmp_path)
    assert r.returncode == 0, f"stdout:\n{r.stdout}\nstderr:\n{r.stderr}"


def test_the_guide_has_a_block_per_main_job():
    sections = {b[0].rsplit("-", 1)[0] for b in guide_blocks()}
    assert len(sections) >= 9, sections


def test_the_demo_runs(tmp_path):
    r = run((ROOT / "scripts" / "demo.py").read_text(), {}, tmp_path)
    assert r.returncode == 0, r.stderr
    assert "accept" in r.stdout and "blame of /notes.md" in r.stdout
