"""Blame belongs to a file: whoever writes the same bytes elsewhere, by any road, changes only the
blame of the file they wrote. On both metadata backends."""

import json

import pytest

from conftest import PG_URL, create_database, drop_database, open_ws, sql, with_database
from vantrel import WriteCtx

BODY = b"the plan\nstays ours\n"


async def authors(ws, path):
    return [(r["actor"]["id"], r["session"], r["byte_end"]) for r in await ws.blame(path)]


async def test_writing_the_same_bytes_elsewhere_leaves_other_files_blame(ws, tmp_path):
    ada = await ws.create_human("ada")
    bob = await ws.create_human("bob")
    cy = await ws.create_human("cy")
    agent = await ws.create_agent("pub-bot", "m")
    await ws.mkdir_p("/private")
    await ws.mkdir_p("/pub")
    await ws.write_as(WriteCtx.actor(ada), "/private/plan", BODY)
    await ws.grant(agent, "/", "none")
    await ws.grant(agent, "/pub", "read+write")
    await ws.set_acl_enforce_reads(True)
    src = tmp_path / "copy"
    src.write_bytes(BODY)

    reviewer = await ws.create_human("rev")
    await ws.write("/doc", b"draft\n")
    sid = await ws.suggest(WriteCtx.actor(bob), "/doc", BODY)

    # Each road that lands a body with a map of its own, and whom the copy it makes is blamed on.
    roads = [
        ("/bob-copy", lambda: ws.write_as(WriteCtx.actor(bob), "/bob-copy", BODY), bob),
        ("/pub/x", lambda: ws.write_as_blamed(WriteCtx.actor(agent), "/pub/x", BODY,
                                              [(cy, 0, len(BODY))]), cy),
        ("/streamed", lambda: ws.write_path_as(WriteCtx.actor(bob), "/streamed", str(src)), bob),
        ("/doc", lambda: ws.accept_suggestion(sid, WriteCtx.actor(reviewer)), bob),
    ]
    made = []
    for path, land, blamed in roads:
        await land()
        made.append((path, blamed))
        assert await authors(ws, "/private/plan") == [(ada, None, len(BODY))], path
        for earlier, who in made:
            assert await authors(ws, earlier) == [(who, None, len(BODY))], (path, earlier)


async def test_a_file_going_back_to_earlier_bytes_keeps_its_own_blame(ws):
    """Revert rewrites a file to bytes another file holds under other authors; each keeps its own."""
    ada = await ws.create_human("ada")
    cy = await ws.create_human("cy")
    bot = await ws.create_agent("bot", "m")
    run = await ws.create_session(bot)
    await ws.write_as(WriteCtx.actor(cy), "/other", b"1\n")
    await ws.write_as(WriteCtx.actor(ada), "/f", b"1\n")
    await ws.write_as(WriteCtx.session(bot, run), "/f", b"1\n2\n")
    assert await authors(ws, "/f") == [(ada, None, 2), (bot, run, 4)]
    assert await ws.revert_session(bot, run) == ["/f"]
    assert await ws.read("/f") == b"1\n"
    assert await authors(ws, "/f") == [(ada, None, 2)]
    assert await authors(ws, "/other") == [(cy, None, 2)]
    # The line carry of a later write reads the file's own map too.
    await ws.write_as(WriteCtx.actor(cy), "/f", b"1\n3\n")
    assert await authors(ws, "/f") == [(ada, None, 2), (cy, None, 4)]


async def test_a_map_stored_for_the_bytes_alone_still_answers(ws, db):
    """Maps stored per body by earlier builds (and carried in from elsewhere) blame every file
    holding those bytes that has no map of its own."""
    ada = await ws.create_human("ada")
    await ws.write("/f", b"abc")
    await ws.write("/g", b"abc")
    content = (await ws.stat("/f"))["content"]
    sql(db, "INSERT INTO blob_blame(workspace_id, content_hash, runs) VALUES (1, ?, ?)", content,
        f"{ada},0,3")
    assert await authors(ws, "/f") == [(ada, None, 3)]
    assert await authors(ws, "/g") == [(ada, None, 3)]


@pytest.fixture
def other_db(backend, tmp_path):
    """A second, empty database of the same backend."""
    if backend == "sqlite":
        yield str(tmp_path / "other.db")
        return
    name = create_database()
    try:
        yield with_database(PG_URL, name)
    finally:
        drop_database(name)


@pytest.mark.parametrize("made_by", ["this build", "the build before"])
async def test_dumps_carry_each_file_map_and_older_dumps_still_load(ws, other_db, tmp_path,
                                                                      made_by):
    ada = await ws.create_human("ada", "sub:ada")
    bob = await ws.create_human("bob")
    await ws.grant(ada, "/", "read+write+propose")
    await ws.write_as(WriteCtx.actor(ada), "/f", BODY)
    await ws.write_as(WriteCtx.actor(bob), "/g", BODY)
    dump = tmp_path / "dump.jsonl"
    await ws.dump_as(WriteCtx.actor(ada), str(dump))
    g_blamed = bob
    if made_by == "the build before":
        # As that build wrote it: schema 20, blame rows without ino, one map for the bytes (the
        # first writer's).
        records = []
        for line in dump.read_text(encoding="utf-8").splitlines():
            record = json.loads(line)
            if record.get("t") == "blob_blame" and record["r"].pop("ino") != {"i": "0"}:
                continue
            if "schema_version" in record:
                record["schema_version"] = 20
            records.append(record)
        records[-1]["r"]["rows"]["i"] = str(len(records) - 2)
        dump.write_text("".join(json.dumps(r, separators=(",", ":")) + "\n" for r in records))
        g_blamed = ada

    dst = await open_ws(other_db, tmp_path / "cas")  # the bodies are where the source keeps them
    await dst.load(str(dump))
    assert await authors(dst, "/f") == [(ada, None, len(BODY))]
    assert await authors(dst, "/g") == [(g_blamed, None, len(BODY))]


async def test_a_loaded_store_never_hands_a_removed_file_map_to_a_new_file(ws, other_db, tmp_path):
    """Inode numbers past the last live file are handed out again after a load: a map kept for a
    removed file must not come back as the blame of whichever file gets its number."""
    ada = await ws.create_human("ada", "sub:ada")
    bob = await ws.create_human("bob")
    await ws.write_as(WriteCtx.actor(ada), "/f", BODY)
    await ws.write_as(WriteCtx.actor(bob), "/gone", BODY)
    await ws.remove("/gone")
    dump = tmp_path / "dump.jsonl"
    await ws.dump_as(WriteCtx.actor(ada), str(dump))

    dst = await open_ws(other_db, tmp_path / "cas")
    await dst.load(str(dump))
    for i in range(3):
        await dst.write(f"/copy{i}", BODY)  # the same bytes, as an unattributed copy lands them
        assert await authors(dst, f"/copy{i}") == [(ada, None, len(BODY))]
    assert await authors(dst, "/f") == [(ada, None, len(BODY))]


async def test_a_checkout_away_and_back_keeps_each_file_blame(ws):
    """A checkout puts a new inode at a path whose body changes: the file's own maps go with it, so
    coming back to a branch never blames a file on whoever first wrote the same bytes elsewhere."""
    ada = await ws.create_human("ada")
    bob = await ws.create_human("bob")
    cy = await ws.create_human("cy")
    await ws.write_as(WriteCtx.actor(ada), "/a", BODY)
    await ws.write_as(WriteCtx.actor(bob), "/b", BODY)
    await ws.commit("x", "both")
    await ws.create_branch("other")
    await ws.checkout("other")
    await ws.write_as(WriteCtx.actor(cy), "/b", BODY + b"more\n")
    await ws.commit("x", "cy")
    for _ in range(2):
        await ws.checkout("main")
        assert await authors(ws, "/b") == [(bob, None, len(BODY))]
        assert await authors(ws, "/a") == [(ada, None, len(BODY))]
        await ws.checkout("other")
        assert await authors(ws, "/b") == [(bob, None, len(BODY)), (cy, None, len(BODY) + 5)]


async def test_a_file_a_checkout_makes_again_keeps_its_own_blame(ws):
    """A file that a checkout removes and a later one makes again answers with the blame it had,
    not with that of another file holding the same bytes."""
    ada = await ws.create_human("ada")
    bob = await ws.create_human("bob")
    cy = await ws.create_human("cy")
    await ws.write_as(WriteCtx.actor(ada), "/f", BODY)
    await ws.mkdir_p("/d")
    await ws.write_as(WriteCtx.actor(ada), "/d/h", BODY + b"h\n")
    await ws.commit("x", "ada")
    await ws.create_branch("old")
    await ws.write_as(WriteCtx.actor(bob), "/f", b"bob's\n")
    await ws.write_as(WriteCtx.actor(cy), "/g", BODY)
    await ws.remove("/d/h")
    await ws.mkdir_p("/e")  # a directory old lacks
    await ws.write_as(WriteCtx.actor(cy), "/e/h", BODY + b"h\n")
    await ws.commit("x", "bob and cy")
    for _ in range(2):
        await ws.checkout("old")
        assert await authors(ws, "/f") == [(ada, None, len(BODY))]
        assert await authors(ws, "/d/h") == [(ada, None, len(BODY) + 2)]
        await ws.checkout("main")
        assert await authors(ws, "/g") == [(cy, None, len(BODY))]
        assert await authors(ws, "/e/h") == [(cy, None, len(BODY) + 2)]
        assert await authors(ws, "/f") == [(bob, None, 6)]


def blame_rows(db):
    return sql(db, "SELECT count(*) FROM blob_blame")[0][0]


async def test_a_collection_removes_the_blame_of_the_bodies_it_collects(ws, db):
    """Rewrites leave one blame map per body; the bodies a collection reclaims take theirs along,
    and what live files and commits hold still answers."""
    ada = await ws.create_human("ada")
    bob = await ws.create_human("bob")
    await ws.write_as(WriteCtx.actor(ada), "/kept", BODY)
    await ws.write_as(WriteCtx.actor(bob), "/copy", BODY)  # a map of its own for the same bytes
    await ws.write_as(WriteCtx.actor(ada), "/f", b"0\n")
    await ws.commit("x", "first")
    await ws.create_branch("first")
    for i in range(1, 30):
        await ws.write_as(WriteCtx.actor(bob if i % 2 else ada), "/f", f"0\n{i}\n".encode())
    before = blame_rows(db)
    await ws.gc_with_grace(0)
    # What stays: the two maps of BODY, the committed /f's and the live /f's.
    assert (before, blame_rows(db)) == (32, 4)
    assert await authors(ws, "/kept") == [(ada, None, len(BODY))]
    assert await authors(ws, "/copy") == [(bob, None, len(BODY))]
    assert await authors(ws, "/f") == [(ada, None, 2), (bob, None, 5)]
    await ws.commit("x", "last")
    await ws.checkout("first")
    assert await authors(ws, "/f") == [(ada, None, 2)]
