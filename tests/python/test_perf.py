"""Workspace.bench and Workspace.file_layout on a real local workspace."""

import os
import pathlib
import struct

import pytest

from vantrel import VantrelError, Workspace

REPORT_KEYS = ["opts", "total_bytes", "chunker", "upload_concurrency", "fetch_concurrency",
               "chunks", "distinct_chunks", "write", "read", "reread", "kept"]
STAGE_KEYS = ["ops", "bytes", "elapsed_secs", "bytes_per_sec", "mean_secs", "p50_secs",
              "p95_secs", "max_secs"]
LAYOUT_KEYS = ["size", "manifest", "chunks", "distinct_chunks", "distinct_bytes", "smallest",
               "largest", "median", "mean", "self_dedup", "histogram", "residency", "chunker"]
BOUNDS = [16384, 32768, 65536, 131072, 262144]


@pytest.fixture
def cas(tmp_path):
    return tmp_path / "cas"


@pytest.fixture
async def ws(tmp_path, cas):
    return await Workspace.open_local(str(tmp_path / "ws.db"), str(cas))


def splitmix64(seed, length):
    out = bytearray()
    state = seed
    while len(out) < length:
        state = (state + 0x9E3779B97F4A7C15) % (1 << 64)
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % (1 << 64)
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % (1 << 64)
        z ^= z >> 31
        out += struct.pack("<Q", z)
    return bytes(out[:length])


async def names(ws, path):
    return [e["name"] for e in await ws.ls(path)]


# ---- bench -----------------------------------------------------------------------------------


async def test_default_run_report_shape(ws, monkeypatch):
    monkeypatch.delenv("VANTREL_UPLOAD_CONCURRENCY", raising=False)
    monkeypatch.setenv("VANTREL_FETCH_CONCURRENCY", "+12")
    r = await ws.bench()
    assert list(r) == REPORT_KEYS
    assert list(r["opts"]) == ["dir", "files", "file_size", "seed", "keep", "force"]
    assert {k: v for k, v in r["opts"].items() if k != "seed"} == {
        "dir": "/.vantrel-bench", "files": 8, "file_size": 8388608, "keep": False, "force": False}
    assert isinstance(r["opts"]["seed"], int)
    assert r["total_bytes"] == 67108864
    assert r["chunker"] == (16384, 65536, 262144)
    assert r["upload_concurrency"] == {"var": "VANTREL_UPLOAD_CONCURRENCY", "value": None}
    assert r["fetch_concurrency"] == {"var": "VANTREL_FETCH_CONCURRENCY", "value": 12}
    assert r["chunks"] >= 256 and r["distinct_chunks"] == r["chunks"]  # no chunk repeats
    for phase in ("write", "read", "reread"):
        s = r[phase]
        assert list(s) == STAGE_KEYS
        assert (s["ops"], s["bytes"]) == (8, 67108864)
        assert s["elapsed_secs"] > 0 and s["bytes_per_sec"] == pytest.approx(
            s["bytes"] / s["elapsed_secs"])
        assert s["p50_secs"] <= s["p95_secs"] <= s["max_secs"]
        assert s["mean_secs"] == pytest.approx(s["elapsed_secs"] / 8, rel=1e-6)
    assert r["kept"] is False
    assert await ws.ls("/") == []


@pytest.mark.parametrize("text, value", [("", None), ("0", None), ("-4", None), (" 12", None),
                                         ("12x", None), ("+12", 12), ("7", 7)])
async def test_tunables_echo_the_environment(ws, monkeypatch, text, value):
    monkeypatch.setenv("VANTREL_FETCH_CONCURRENCY", text)
    r = await ws.bench(files=1, file_size=1)
    assert r["fetch_concurrency"]["value"] == value


async def test_seeded_runs_are_reproducible(ws):
    r = await ws.bench("/b/", files=3, file_size=1000, seed=5, keep=True)
    assert r["opts"]["dir"] == "/b/" and r["kept"] is True
    assert await names(ws, "/b") == ["bench-0000.bin", "bench-0001.bin", "bench-0002.bin"]
    for i in range(3):
        body = await ws.read(f"/b/bench-000{i}.bin")
        assert body == splitmix64(5 ^ (i * 0x9E3779B9), 1000)
    await ws.bench("/c", files=1, file_size=1000, seed=5 ^ 0x9E3779B9, keep=True)
    assert await ws.read("/c/bench-0000.bin") == await ws.read("/b/bench-0001.bin")


@pytest.mark.parametrize(
    "kwargs, message",
    [({"files": 0}, "invalid argument: benchmark needs at least one file"),
     ({"file_size": 0}, "invalid argument: benchmark needs a non-zero file size"),
     ({"dir": "/"}, "invalid argument: benchmark needs a subdirectory to run in, not the "
                    "workspace root (it removes the directory it created afterwards)"),
     ({"dir": ""}, "invalid argument: benchmark needs a subdirectory to run in, not the "
                   "workspace root (it removes the directory it created afterwards)"),
     ({"dir": "rel"}, "invalid path: path must be absolute: rel")],
)
async def test_bad_options_raise_before_anything_is_made(ws, kwargs, message):
    with pytest.raises(ValueError) as e:
        await ws.bench(**kwargs)
    assert str(e.value) == message
    assert await ws.ls("/") == []


@pytest.mark.parametrize(
    "kwargs, exc, note",
    [({"keep": 1}, TypeError, "keep"), ({"force": None}, TypeError, "force"),
     ({"files": -1}, OverflowError, "files"), ({"seed": 1 << 64}, OverflowError, "seed"),
     ({"dir": b"/b"}, TypeError, "dir")],
)
async def test_conversion_errors_raise_at_the_call(ws, kwargs, exc, note):
    with pytest.raises(exc) as e:
        ws.bench(**kwargs)
    assert e.value.__notes__ == [f"while processing '{note}'"]


async def test_a_used_directory_needs_force_and_keeps_what_is_not_the_runs(ws):
    await ws.bench("/b", files=1, file_size=1, keep=True)
    await ws.write("/b/notes", b"mine")
    await ws.remove_trashing("/b/bench-0000.bin")
    with pytest.raises(ValueError) as e:
        await ws.bench("/b", files=2, file_size=10)
    assert str(e.value) == (
        "invalid argument: /b already holds 1 entry; pick an empty directory or pass force to "
        "run there anyway (the benchmark only ever writes and deletes its own bench-NNNN.bin "
        "files)")
    r = await ws.bench("/b", files=2, file_size=10, force=True)
    assert r["opts"]["force"] is True
    assert await names(ws, "/b") == ["notes"]

    # A file under one of the run's own names was not written by it: never overwritten.
    await ws.write("/b/bench-0001.bin", b"also mine")
    with pytest.raises(ValueError) as e:
        await ws.bench("/b", files=2, file_size=10, force=True)
    assert "bench-0001.bin" in str(e.value)
    assert await ws.read("/b/bench-0001.bin") == b"also mine"


async def test_an_existing_empty_directory_is_removed_afterwards(ws):
    await ws.bench("/e", files=1, file_size=1, keep=True)
    await ws.remove_trashing("/e/bench-0000.bin")
    await ws.bench("/e", files=1, file_size=10)
    assert await ws.ls("/") == []


async def test_a_quota_refusal_ends_the_run_and_removes_its_files(ws):
    await ws.set_quota(bytes=25000)
    with pytest.raises(VantrelError) as e:
        await ws.bench("/q", files=3, file_size=10000)
    assert str(e.value).startswith("too large: workspace quota exceeded: ")
    assert await ws.ls("/") == []
    with pytest.raises(VantrelError):
        await ws.bench("/q", files=3, file_size=10000, keep=True)
    assert await names(ws, "/q") == ["bench-0000.bin", "bench-0001.bin"]


# ---- file_layout -----------------------------------------------------------------------------


def chunk_hashes(cas, manifest):
    """The chunk addresses a manifest object lists (tag, version, total u64, count u32, entries)."""
    data = (cas / "objects" / manifest[:2] / manifest[2:]).read_bytes()
    (count,) = struct.unpack_from("<I", data, 13)
    return [data[17 + 36 * i:17 + 36 * i + 32].hex() for i in range(count)]


async def test_layout_of_an_empty_and_a_one_chunk_file(ws):
    await ws.write("/empty", b"")
    got = await ws.file_layout("/empty", probe=True)
    assert list(got) == LAYOUT_KEYS
    assert got == {"size": 0, "manifest": None, "chunks": 0, "distinct_chunks": 0,
                   "distinct_bytes": 0, "smallest": None, "largest": None, "median": None,
                   "mean": None, "self_dedup": 1.0, "histogram": [(b, 0) for b in BOUNDS],
                   "residency": {"present": 0, "present_bytes": 0, "missing": 0,
                                 "missing_sample": []},
                   "chunker": (16384, 65536, 262144)}
    await ws.write("/small", b"x" * 100)
    got = await ws.file_layout("/small")
    assert (got["chunks"], got["smallest"], got["median"], got["largest"], got["mean"]) == (
        1, 100, 100, 100, 100)
    assert got["histogram"][0] == (16384, 1) and got["residency"] is None
    assert got["manifest"] == (await ws.stat("/small"))["content"]


async def test_layout_of_repeated_chunks(ws):
    await ws.write("/zeros", bytes(2 * 262144))  # zeros are cut at the largest chunk size
    got = await ws.file_layout("/zeros", probe=True)
    assert (got["chunks"], got["distinct_chunks"], got["distinct_bytes"]) == (2, 1, 262144)
    assert got["self_dedup"] == 2.0 and got["mean"] == 262144
    assert got["histogram"][-1] == (262144, 2)
    assert got["residency"] == {"present": 1, "present_bytes": 262144, "missing": 0,
                                "missing_sample": []}


async def test_probe_counts_missing_chunks(ws, cas):
    body = os.urandom(3 << 20)
    await ws.write("/f", body)
    got = await ws.file_layout("/f")
    assert got["mean"] == got["size"] // got["chunks"] and got["self_dedup"] == 1.0
    assert sum(n for _, n in got["histogram"]) == got["chunks"]
    hashes = chunk_hashes(cas, got["manifest"])
    assert len(hashes) == got["chunks"] >= 20
    for h in hashes:
        (cas / "objects" / h[:2] / h[2:]).unlink()
    assert (await ws.file_layout("/f"))["residency"] is None  # the manifest is all it reads
    res = (await ws.file_layout("/f", True))["residency"]
    assert (res["present"], res["present_bytes"], res["missing"]) == (0, 0, len(hashes))
    assert len(res["missing_sample"]) == 8 and set(res["missing_sample"]) <= set(hashes)
    with pytest.raises(FileNotFoundError):  # a read of the same file fails
        await ws.read("/f")


async def test_layout_errors(ws, cas):
    await ws.bench("/d", files=1, file_size=1, keep=True)
    with pytest.raises(IsADirectoryError):
        await ws.file_layout("/d")
    with pytest.raises(FileNotFoundError) as e:
        await ws.file_layout("/d/nope")
    assert str(e.value) == "not found: /d/nope"
    with pytest.raises(ValueError):
        await ws.file_layout("d")
    await ws.write("/m", b"body")
    manifest = (await ws.stat("/m"))["content"]
    (cas / "objects" / manifest[:2] / manifest[2:]).unlink()
    with pytest.raises(FileNotFoundError) as e:
        await ws.file_layout("/m")
    assert str(e.value) == f"content missing for hash {manifest}"
    for kwargs, note in [({"path": b"/m"}, "path"), ({"path": "/m", "probe": 1}, "probe"),
                         ({"path": "/m", "probe": None}, "probe")]:
        with pytest.raises(TypeError) as e:
            ws.file_layout(**kwargs)
        assert e.value.__notes__ == [f"while processing '{note}'"]
