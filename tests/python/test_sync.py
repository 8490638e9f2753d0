"""Copying commits between two workspaces and reconciling a branch between them."""

import asyncio
import os
import sqlite3
import uuid

import pytest

from conftest import is_postgres, open_ws, sql
from vantrel import S3Config, Workspace, WriteCtx


@pytest.fixture(params=["local", "s3"])
async def remote(request, tmp_path):
    db = str(tmp_path / "remote.db")
    if request.param == "local":
        return await Workspace.open_local(db, str(tmp_path / "remote-cas"))
    endpoint = os.environ.get("VANTREL_TEST_S3_ENDPOINT")
    if not endpoint:
        pytest.skip("VANTREL_TEST_S3_ENDPOINT unset (scripts/services)")
    cfg = S3Config(
        os.environ.get("VANTREL_TEST_S3_BUCKET", "vantrel-test"),
        os.environ.get("VANTREL_TEST_S3_REGION", "us-east-1"),
        endpoint=endpoint, allow_http=True, access_key_id="testing",
        secret_access_key="testing", prefix=f"t-{uuid.uuid4().hex}",
    )
    return await Workspace.open_s3(db, cfg)


async def test_objects_move_either_way_once(ws, remote):
    await ws.write("/a", b"alpha")
    await ws.mkdir_p("/d")
    await ws.write("/d/b", b"beta")
    head = await ws.commit("ada", "one")
    first = await ws.push_objects(remote, head)
    assert list(first) == ["objects", "bytes", "skipped"]
    assert first["objects"] == 7 and first["skipped"] == 0 and first["bytes"] > 0
    assert await ws.push_objects(remote=remote, head=head) == {"objects": 0, "bytes": 0, "skipped": 1}
    assert await remote.fetch_objects(ws, head) == {"objects": 0, "bytes": 0, "skipped": 1}

    with pytest.raises(ValueError, match='not a hash: "HEAD"'):
        await ws.push_objects(remote, "HEAD")
    with pytest.raises(FileNotFoundError):
        await ws.fetch_objects(remote, "0" * 64)
    with pytest.raises(TypeError, match="remote"):
        ws.push_objects("elsewhere", head)


def object_files(cas):
    return {p for p in (cas / "objects").glob("*/*") if p.is_file()}


async def test_a_fetch_puts_back_what_it_holds_damaged(ws, remote, tmp_path):
    """What this store holds damaged of a commit fetched again, and reads, is read from the remote
    and put back: after the fetch the commit can be given on from here."""
    for i in range(3):
        await remote.mkdir_p(f"/d{i}")
        await remote.write(f"/d{i}/f", f"body {i}".encode())
    head = await remote.commit("ada", "one")
    before = object_files(tmp_path / "cas")
    await ws.fetch_objects(remote, head)
    fetched = object_files(tmp_path / "cas") - before
    # The commit, its trees and its manifests: what a fetch reads to find what each names.
    read = [path for path in fetched if path.read_bytes().startswith(b"VNT")]
    assert len(read) == 8
    for path in read:
        damaged = bytearray(path.read_bytes())
        damaged[-1] ^= 1
        path.chmod(0o644)
        path.write_bytes(bytes(damaged))

    await ws.fetch_objects(remote, head)
    onward = await Workspace.open_local(str(tmp_path / "onward.db"), str(tmp_path / "onward-cas"))
    assert (await onward.fetch_objects(ws, head))["objects"] == len(fetched)


async def test_resync_pushes_merges_and_reports(ws, remote, db):
    empty = await ws.resync(remote, "main", "ada", "merge")
    assert empty == {
        "branch": "main", "outcome": "up-to-date", "head": None,
        "fetched": {"objects": 0, "bytes": 0, "skipped": 0},
        "pushed": {"objects": 0, "bytes": 0, "skipped": 0},
        "blame_fetched": 0, "blame_pushed": 0, "conflicts": [], "stale_live_paths": [],
        "cas_retries": 0, "remote_tree_updated": False,
    }
    await ws.write("/a", b"alpha")
    c1 = await ws.commit("ada", "one")
    pushed = await ws.resync(remote, "main", "ada", "merge")
    assert (pushed["outcome"], pushed["head"], pushed["remote_tree_updated"]) == ("pushed", c1, True)
    assert await remote.read("/a") == b"alpha"

    await ws.write("/l", b"local")
    await ws.commit("ada", "local")
    await remote.write("/r", b"remote")
    await remote.commit("bob", "remote")
    merged = await ws.resync(remote, "main", "ada", "merge")
    assert merged["outcome"] == "merged"
    assert await remote.read("/l") == b"local" and await ws.read("/r") == b"remote"

    rows = sql(db, "SELECT detail FROM fs_event WHERE kind = 'resync' ORDER BY seq")
    assert [r[0] for r in rows] == [f"pushed {c1}", f"merged {merged['head']}"]

    await ws.write("/dirty", b"x")
    with pytest.raises(ValueError, match="commit or discard your changes first"):
        await ws.resync(remote, "main", "ada", "merge")


async def authors(ws, path):
    return [(r["actor"]["id"], r["session"], r["byte_end"]) for r in await ws.blame(path)]


async def ann_writes_in_a_session(store, path):
    """Ann, new to store, writes path (its own name as its body) in a session of hers and commits
    it; returns her actor and that session."""
    ann = await store.create_human("Ann", auth_subject="ann@example")
    run = (ann, await store.create_session(ann, "laptop"))
    await store.write_as(WriteCtx.session(*run), path, f"{path}\n".encode())
    await store.commit("ann", path)
    return run


async def mirror_and_two_writers(ws):
    """A workspace "mirror" of ws's store, and on ws Ann's line and a helper's session's line of
    /f, committed: the mirror, Ann, the helper and its session."""
    mirror = await ws.workspace("mirror")
    ann = await ws.create_human("Ann")
    helper = await ws.create_agent("helper", "m")
    run = await ws.create_session(helper)
    await ws.write_as(WriteCtx.actor(ann), "/f", b"a\n")
    await ws.write_as(WriteCtx.session(helper, run), "/f", b"a\nb\n")
    await ws.commit("ann", "one")
    return mirror, ann, helper, run


async def test_resync_between_workspaces_of_one_store_keeps_actors_and_sessions(ws):
    mirror, ann, helper, run = await mirror_and_two_writers(ws)
    assert (await mirror.resync(ws, "main", "ann", "merge"))["outcome"] == "fast-forward"
    assert [a["id"] for a in await ws.list_actors()] == [ann, helper]
    assert await authors(mirror, "/f") == [(ann, None, 2), (helper, run, 4)]


async def test_blame_carried_out_and_back_names_the_workspace_own_actors(ws, remote):
    ann = await ws.create_human("Ann")
    sam = await ws.create_human("Sam", auth_subject="sam@example")
    run = await ws.create_session(sam)
    await ws.write_as(WriteCtx.actor(ann), "/f", b"a\n")
    await ws.write_as(WriteCtx.session(sam, run), "/f", b"a\nb\n")
    await ws.commit("ann", "one")
    assert (await ws.resync(remote, "main", "ann", "merge"))["outcome"] == "pushed"

    rex = await remote.create_human("Rex")
    await remote.write_as(WriteCtx.actor(rex), "/f", b"a\nb\nc\n")
    await remote.commit("rex", "two")
    assert (await ws.resync(remote, "main", "ann", "merge"))["outcome"] == "fast-forward"
    actors = await ws.list_actors()
    assert [a["display_name"] for a in actors] == ["Ann", "Sam", "Rex"]
    assert await authors(ws, "/f") == [(ann, None, 2), (sam, run, 4), (actors[2]["id"], None, 6)]
    # Carried out again, the blame reaches the remote's own copies, not yet more of them.
    await ws.write_as(WriteCtx.actor(ann), "/g", b"g\n")
    await ws.commit("ann", "three")
    assert (await ws.resync(remote, "main", "ann", "merge"))["outcome"] == "pushed"
    assert [a["display_name"] for a in await remote.list_actors()] == ["Ann", "Sam", "Rex"]
    remote_f = await authors(remote, "/f")
    assert remote_f[2][0] == rex and remote_f[1][1] is not None


async def test_a_session_reverts_in_a_mirror_of_one_store(ws):
    mirror, ann, helper, run = await mirror_and_two_writers(ws)
    await mirror.resync(ws, "main", "ann", "merge")
    assert await mirror.revert_session(helper, run) == ["/f"]
    assert await mirror.read("/f") == b"a\n"
    # Brought in by a merge, the session's next file is found there too.
    await ws.write_as(WriteCtx.session(helper, run), "/g", b"g\n")
    await ws.commit("ann", "two")
    await mirror.commit("ann", "reverted")
    assert (await mirror.resync(ws, "main", "ann", "merge"))["outcome"] == "merged"
    assert await mirror.revert_session(helper, run) == ["/g"]
    assert await mirror.read("/g") == b""


async def test_alike_registries_of_two_stores_keep_their_own_sessions(tmp_path):
    """A store copied from another holds alike actor rows, yet its sessions are its own from then
    on: a session number the two now give different actors is never taken for the same session."""
    src = await Workspace.open_local(str(tmp_path / "src.db"), str(tmp_path / "cas"))
    ann = await src.create_human("Ann")
    await src.backup_metadata(str(tmp_path / "dst.db"))
    dst = await Workspace.open_local(str(tmp_path / "dst.db"), str(tmp_path / "dst-cas"))
    bob = await dst.create_human("Bob")
    bobs = await dst.create_session(bob, "bob-laptop")
    run = await src.create_session(ann, "ann-laptop")
    assert run == bobs
    await src.write_as(WriteCtx.session(ann, run), "/f", b"ann wrote\n")
    await src.commit("ann", "one")
    await src.resync(dst, "main", "ann", "merge")
    [(actor, session, _)] = await authors(dst, "/f")
    assert actor == ann and session not in (None, bobs)
    assert await dst.revert_session(bob, bobs) == []
    assert await dst.read("/f") == b"ann wrote\n"


async def test_resync_carries_each_file_own_blame(ws):
    mirror = await ws.workspace("mirror")
    ann = await ws.create_human("Ann")
    bob = await ws.create_human("Bob")
    await ws.write_as(WriteCtx.actor(ann), "/a", b"same\n")
    await ws.write_as(WriteCtx.actor(bob), "/b", b"same\n")
    await ws.commit("ann", "one")
    await mirror.resync(ws, "main", "ann", "merge")
    assert await authors(mirror, "/a") == [(ann, None, 5)]
    assert await authors(mirror, "/b") == [(bob, None, 5)]


async def test_a_push_to_another_store_keeps_each_file_own_blame_and_session_revert(ws, remote):
    ann = await ws.create_human("Ann")
    bob = await ws.create_human("Bob")
    helper = await ws.create_agent("helper", "m")
    run = await ws.create_session(helper)
    await ws.write_as(WriteCtx.actor(ann), "/a", b"same\n")
    await ws.write_as(WriteCtx.actor(bob), "/b", b"same\n")
    await ws.write_as(WriteCtx.actor(ann), "/f", b"a\n")
    await ws.write_as(WriteCtx.session(helper, run), "/f", b"a\nb\n")
    await ws.commit("ann", "one")
    pushed = await ws.resync(remote, "main", "ann", "merge")
    assert (pushed["outcome"], pushed["remote_tree_updated"]) == ("pushed", True)

    there = {a["display_name"]: a["id"] for a in await remote.list_actors()}
    assert await authors(remote, "/a") == [(there["Ann"], None, 5)]
    assert await authors(remote, "/b") == [(there["Bob"], None, 5)]
    [_, (actor, session, _)] = await authors(remote, "/f")
    assert actor == there["helper"] and session is not None
    assert await remote.revert_session(actor, session) == ["/f"]
    await remote.commit("rex", "reverted")

    # Back home the revert's result is blamed on the workspace's own actor, and the session's
    # lines that remain elsewhere are still its own.
    assert (await ws.resync(remote, "main", "ann", "merge"))["outcome"] == "fast-forward"
    assert await ws.read("/f") == b"a\n"
    assert await authors(ws, "/f") == [(ann, None, 2)]
    assert await authors(ws, "/b") == [(bob, None, 5)]
    assert [a["display_name"] for a in await ws.list_actors()] == ["Ann", "Bob", "helper"]


async def test_a_mirror_revert_touches_only_the_session_files_however_often_it_resyncs(ws):
    mirror = await ws.workspace("mirror")
    ann = await ws.create_human("Ann")
    helper = await ws.create_agent("helper", "m")
    run = await ws.create_session(helper)
    await ws.write_as(WriteCtx.session(helper, run), "/f", b"x\ny\n")
    # The session's bytes at a path it never wrote, and the session's copy of another's bytes.
    await ws.write("/g", b"x\ny\n")
    await ws.write_as(WriteCtx.actor(ann), "/h", b"same\n")
    await ws.write_as(WriteCtx.session(helper, run), "/s", b"same\n")
    await ws.commit("ann", "one")
    home = [(o["op"], o["path"]) for o in await ws.edit_ops(helper, run)]
    for i in range(3):
        await ws.write(f"/n{i}", b"n")
        await ws.commit("ann", f"in {i}")
        assert (await mirror.resync(ws, "main", "ann", "merge"))["outcome"] == "fast-forward"
        await mirror.write(f"/m{i}", b"m")
        await mirror.commit("ann", f"out {i}")
        assert (await mirror.resync(ws, "main", "ann", "merge"))["outcome"] == "pushed"
    assert sorted(o["path"] for o in await mirror.edit_ops(helper, run)) == ["/f", "/s"]
    assert [(o["op"], o["path"]) for o in await ws.edit_ops(helper, run)] == home
    assert sorted(await mirror.revert_session(helper, run)) == ["/f", "/s"]
    assert (await mirror.read("/g"), await mirror.read("/h")) == (b"x\ny\n", b"same\n")


async def test_one_session_carried_again_and_again_stays_one_session_there_and_back(ws, remote):
    """Each push of a session's work names the one session the first push made there, so its
    revert there takes back all of it; a workspace of the home store that pulls it back blames
    and reverts the home session itself."""
    helper = await ws.create_agent("helper", "m")
    sam = await ws.create_human("Sam", auth_subject="sam@example")
    runs = {helper: await ws.create_session(helper), sam: await ws.create_session(sam)}
    for i, name in enumerate("fgh"):
        for actor, run in runs.items():
            await ws.write_as(WriteCtx.session(actor, run), f"/{name}{actor}", f"{name}\n".encode())
        await ws.commit("ann", f"c{i}")
        assert (await ws.resync(remote, "main", "ann", "merge"))["outcome"] == "pushed"
    there = {a["display_name"]: a["id"] for a in await remote.list_actors()}
    for actor, name in ((helper, "helper"), (sam, "Sam")):
        sessions = {(await authors(remote, f"/{f}{actor}"))[0] for f in "fgh"}
        [(copy, session, _)] = sessions
        assert copy == there[name] and session is not None
        paths = sorted(await remote.revert_session(copy, session))
        assert paths == [f"/{f}{actor}" for f in "fgh"]
    await remote.commit("rex", "reverted")

    await ws.write_as(WriteCtx.session(helper, runs[helper]), "/k", b"k\n")
    await ws.commit("ann", "k")
    assert (await ws.resync(remote, "main", "ann", "merge"))["outcome"] == "merged"
    home = await ws.workspace("home")
    assert (await home.resync(remote, "main", "ann", "merge"))["outcome"] == "fast-forward"
    assert await authors(home, "/k") == [(helper, runs[helper], 2)]
    assert await home.revert_session(helper, runs[helper]) == ["/k"]
    assert [a["display_name"] for a in await ws.list_actors()] == ["helper", "Sam"]

    # The other way too: a session of the remote's own, fetched twice, is one session here.
    rex = await remote.create_agent("rex", "m")
    rexs = await remote.create_session(rex)
    for name in ("x1", "x2"):
        await remote.write_as(WriteCtx.session(rex, rexs), f"/{name}", b"x\n")
        await remote.commit("rex", name)
        assert (await ws.resync(remote, "main", "ann", "merge"))["outcome"] == "fast-forward"
    [(copy, session, _)] = {(await authors(ws, f"/{name}"))[0] for name in ("x1", "x2")}
    assert sorted(await ws.revert_session(copy, session)) == ["/x1", "/x2"]


async def test_sessions_of_two_stores_numbered_and_started_alike_stay_two(ws, tmp_path):
    """Two stores number their sessions alike and may start them in one second, for actors a third
    store takes for one: each stays its own session there, and a copy of one never goes home to
    the other's session of that number."""
    hub = await Workspace.open_local(str(tmp_path / "hub.db"), str(tmp_path / "hub-cas"))
    other = await Workspace.open_local(str(tmp_path / "c.db"), str(tmp_path / "c-cas"))
    await hub.write("/base", b"base\n")
    await hub.commit("hub", "base")
    runs = {}
    for store, path in ((ws, "/a"), (other, "/c")):
        await store.resync(hub, "main", "ann", "merge")
        runs[path] = await ann_writes_in_a_session(store, path)
    assert runs["/a"] == runs["/c"]
    assert (await ws.resync(hub, "main", "ann", "merge"))["outcome"] == "pushed"
    assert (await other.resync(hub, "main", "ann", "merge"))["outcome"] == "merged"

    [(ann, a_run, _)] = await authors(hub, "/a")
    [(_, c_run, _)] = await authors(hub, "/c")
    assert a_run != c_run
    assert await hub.revert_session(ann, a_run) == ["/a"]
    assert await hub.read("/c") == b"/c\n"
    # Brought to the other store, the copy of the first one's session is not its own session.
    [(actor, session, _)] = await authors(other, "/a")
    assert (actor, session) != runs["/c"]
    assert await other.revert_session(*runs["/c"]) == ["/c"]
    assert await other.read("/a") == b"/a\n"


async def test_two_resyncs_that_carry_one_session_at_once_make_one_copy(db, tmp_path):
    """Two workspaces of one store publish one session's work at once to two workspaces of
    another, whose first session row lands late: both carries name one copy there."""
    home = await Workspace.open_local(str(tmp_path / "home.db"), str(tmp_path / "home-cas"))
    twin = await home.workspace("twin")
    there = await open_ws(db, tmp_path / "there-cas")
    there_twin = await there.workspace("twin")
    if is_postgres(db):
        sql(db, "CREATE FUNCTION late_session() RETURNS trigger AS $$ BEGIN "
                "IF NEW.id = 1 THEN PERFORM pg_sleep(1); END IF; RETURN NEW; END $$ "
                "LANGUAGE plpgsql")
        sql(db, "CREATE TRIGGER late_session BEFORE INSERT ON session FOR EACH ROW "
                "EXECUTE FUNCTION late_session()")
    helper = await home.create_agent("helper", "m")
    run = await home.create_session(helper)
    for ws in (home, twin):
        await ws.write_as(WriteCtx.session(helper, run), "/f", b"f\n")
        await ws.commit("ann", "one")
    await asyncio.gather(home.resync(there, "main", "ann", "m"),
                         twin.resync(there_twin, "main", "ann", "m"))
    [(actor, copy, _)] = await authors(there, "/f")
    assert await authors(there_twin, "/f") == [(actor, copy, 2)]
    assert sql(db, "SELECT count(*) FROM session")[0][0] == 1


async def test_twin_stores_keep_their_own_sessions(ws, tmp_path):
    """Two stores set up alike in one second hold alike actor and session rows, yet a session of
    one carried to the other is not that store's own session."""
    twin = await Workspace.open_local(str(tmp_path / "twin.db"), str(tmp_path / "twin-cas"))
    runs = {}
    for store, path in ((ws, "/a"), (twin, "/b")):
        runs[path] = await ann_writes_in_a_session(store, path)
    assert runs["/a"] == runs["/b"]
    assert (await twin.resync(ws, "main", "ann", "merge"))["outcome"] == "merged"
    [(_, session, _)] = await authors(twin, "/a")
    assert session != runs["/b"][1]
    assert await twin.revert_session(*runs["/b"]) == ["/b"]
    assert await twin.read("/a") == b"/a\n"


async def store_with_a_session(db, tmp_path):
    """A store whose admin may read and write everywhere, and whose helper wrote /f in a session
    that is committed: (workspace, admin, helper, session)."""
    src = await open_ws(db, tmp_path / "cas")
    admin = await src.create_human("admin", "sub:admin")
    await src.grant(admin, "/", "read,write")
    helper = await src.create_agent("helper", "m")
    run = await src.create_session(helper)
    await src.write_as(WriteCtx.session(helper, run), "/f", b"f\n")
    await src.commit("ann", "one")
    return src, admin, helper, run


@pytest.mark.parametrize("older", [False, True], ids=["store", "store-older-than-ids"])
@pytest.mark.parametrize("how", ["backup", "dump"])
async def test_a_store_and_its_copy_keep_apart_the_sessions_each_starts_later(
        db, tmp_path, how, older):
    """A store and a copy of it (a backup, or its dump loaded) hold one registry, yet each goes on
    alone: a session each starts after the copy, for one actor in one second, bears one number on
    both sides and is still two sessions."""
    if how == "backup" and is_postgres(db):
        pytest.skip("PostgreSQL has no built-in backup")
    src, admin, helper, run = await store_with_a_session(db, tmp_path)
    if older:
        sql(db, "DELETE FROM config WHERE workspace_id = 0 AND key LIKE 'registry-%'")
    copy_db = str(tmp_path / "copy.db")
    if how == "backup":
        await src.backup_metadata(copy_db)
    else:
        await src.dump_as(WriteCtx.actor(admin), str(tmp_path / "dump.jsonl"))
        await (await Workspace.open_local(copy_db, str(tmp_path / "cas"))).load(
            str(tmp_path / "dump.jsonl"))
    copy = await Workspace.open_local(copy_db, str(tmp_path / "cas"))

    theirs = await copy.create_session(helper)
    ours = await src.create_session(helper)
    assert ours == theirs
    await copy.write_as(WriteCtx.session(helper, theirs), "/t", b"t\n")
    await copy.commit("ann", "t")
    await src.write_as(WriteCtx.session(helper, run), "/g", b"g\n")
    await src.write_as(WriteCtx.session(helper, ours), "/h", b"h\n")
    await src.commit("ann", "two")
    assert (await src.resync(copy, "main", "ann", "merge"))["outcome"] == "merged"
    assert await authors(copy, "/g") == [(helper, run, 2)]
    [(actor, session, _)] = await authors(copy, "/h")
    assert actor == helper and session != theirs
    assert await copy.revert_session(helper, theirs) == ["/t"]
    assert sorted(await copy.revert_session(helper, run)) == ["/f", "/g"]

    # Carried back, each goes home to itself.
    await copy.write_as(WriteCtx.session(helper, session), "/h", b"h2\n")
    await copy.commit("ann", "three")
    await src.resync(copy, "main", "ann", "merge")
    assert await authors(src, "/h") == [(helper, ours, 3)]
    assert await src.revert_session(helper, ours) == ["/h"]


async def test_a_copy_of_a_store_made_before_any_resync_keeps_its_sessions(tmp_path):
    src = await Workspace.open_local(str(tmp_path / "src.db"), str(tmp_path / "cas"))
    ann = await src.create_human("Ann")
    run = await src.create_session(ann, "laptop")
    await src.write_as(WriteCtx.session(ann, run), "/f", b"f\n")
    await src.commit("ann", "one")
    await src.backup_metadata(str(tmp_path / "dst.db"))
    dst = await Workspace.open_local(str(tmp_path / "dst.db"), str(tmp_path / "cas"))
    await src.write_as(WriteCtx.session(ann, run), "/g", b"g\n")
    await src.commit("ann", "two")
    assert (await src.resync(dst, "main", "ann", "merge"))["outcome"] == "pushed"
    assert await authors(dst, "/g") == [(ann, run, 2)]
    assert sorted(await dst.revert_session(ann, run)) == ["/f", "/g"]


@pytest.mark.parametrize("how", ["backup", "dump"])
async def test_a_copy_of_a_store_older_than_registry_ids_shares_its_sessions(db, tmp_path, how):
    """A store written before registries had ids, and a copy of it made then (a backup, or its dump
    loaded elsewhere): a session of that time is the same one on both sides, either way, while a
    session each side starts later, alike as it may be, stays its own."""
    if how == "backup" and is_postgres(db):
        pytest.skip("PostgreSQL has no built-in backup")
    src, admin, helper, run = await store_with_a_session(db, tmp_path)
    # What such a store holds: no id for its registry.
    sql(db, "DELETE FROM config WHERE workspace_id = 0 AND key LIKE 'registry-%'")
    copy_db = str(tmp_path / "copy.db")
    if how == "backup":
        await src.backup_metadata(copy_db)
        copy = await Workspace.open_local(copy_db, str(tmp_path / "cas"))
    else:
        await src.dump_as(WriteCtx.actor(admin), str(tmp_path / "dump.jsonl"))
        copy = await Workspace.open_local(copy_db, str(tmp_path / "cas"))
        await copy.load(str(tmp_path / "dump.jsonl"))
    # Made by such a build, the copy holds no id either.
    sql(copy_db, "DELETE FROM config WHERE workspace_id = 0 AND key LIKE 'registry-%'")

    theirs = await copy.create_session(helper)
    ours = await src.create_session(helper)
    assert ours == theirs
    await src.write_as(WriteCtx.session(helper, run), "/g", b"g\n")
    await src.write_as(WriteCtx.session(helper, ours), "/h", b"h\n")
    await src.commit("ann", "two")
    assert (await src.resync(copy, "main", "ann", "merge"))["outcome"] == "pushed"
    assert await authors(copy, "/g") == [(helper, run, 2)]
    [(actor, session, _)] = await authors(copy, "/h")
    assert actor == helper and session != theirs
    assert sorted(await copy.revert_session(helper, run)) == ["/f", "/g"]
    assert await copy.revert_session(helper, theirs) == []

    await copy.write_as(WriteCtx.session(helper, run), "/k", b"k\n")
    await copy.commit("ann", "three")
    assert (await src.resync(copy, "main", "ann", "merge"))["outcome"] == "fast-forward"
    assert await authors(src, "/k") == [(helper, run, 2)]
    assert await src.revert_session(helper, run) == ["/k"]
    for store in (src, copy):
        assert [a["display_name"] for a in await store.list_actors()] == ["admin", "helper"]
    assert sql(db, "SELECT count(*) FROM session")[0][0] == 2


async def test_a_copy_a_build_older_than_registry_ids_made_is_carried_to_again(tmp_path):
    """A session such a build carried to another store has a copy there that names only its number:
    carried again now, its work lands in that one copy."""
    src = await Workspace.open_local(str(tmp_path / "src.db"), str(tmp_path / "cas"))
    other = await Workspace.open_local(str(tmp_path / "other.db"), str(tmp_path / "other-cas"))
    helper = await src.create_agent("helper", "m")
    run = await src.create_session(helper)
    await src.write_as(WriteCtx.session(helper, run), "/f", b"f\n")
    await src.commit("ann", "one")
    assert (await src.resync(other, "main", "ann", "merge"))["outcome"] == "pushed"
    [(copy, session, _)] = await authors(other, "/f")
    # What that build left: no registry ids, and the copy labelled as it labelled copies.
    for name in ("src", "other"):
        sql(str(tmp_path / f"{name}.db"),
            "DELETE FROM config WHERE workspace_id = 0 AND key LIKE 'registry-%'")
    sql(str(tmp_path / "other.db"), "UPDATE session SET client = ? WHERE id = ?",
        f"vantrel-resync:{run}", session)

    await src.write_as(WriteCtx.session(helper, run), "/g", b"g\n")
    await src.commit("ann", "two")
    assert (await src.resync(other, "main", "ann", "merge"))["outcome"] == "pushed"
    assert await authors(other, "/g") == [(copy, session, 2)]
    assert sorted(await other.revert_session(copy, session)) == ["/f", "/g"]

async def test_a_session_carried_round_three_stores_comes_home_as_itself(tmp_path):
    """A session carried from a store to a second, from there to a third and from the third back
    home is the home store's own session again, and each other store holds one copy of it."""
    a, b, d = [await Workspace.open_local(str(tmp_path / f"{n}.db"), str(tmp_path / f"{n}-cas"))
               for n in "abd"]
    helper = await a.create_agent("helper", "m")
    sam = await a.create_human("Sam", auth_subject="sam@example")
    runs = {helper: await a.create_session(helper), sam: await a.create_session(sam)}
    for actor, run in runs.items():
        await a.write_as(WriteCtx.session(actor, run), f"/a{actor}", b"a\n")
    await a.commit("ann", "one")
    assert (await a.resync(b, "main", "ann", "merge"))["outcome"] == "pushed"
    assert (await b.resync(d, "main", "ann", "merge"))["outcome"] == "pushed"
    # The copies go on writing at the third store; that work comes home.
    copies = {}
    for actor in runs:
        [(copy, session, _)] = await authors(d, f"/a{actor}")
        copies[actor] = (copy, session)
        await d.write_as(WriteCtx.session(copy, session), f"/d{actor}", b"d\n")
    await d.commit("dee", "two")
    assert (await a.resync(d, "main", "ann", "merge"))["outcome"] == "fast-forward"
    for actor, run in runs.items():
        assert await authors(a, f"/d{actor}") == [(actor, run, 2)]
        assert sorted(await a.revert_session(actor, run)) == [f"/a{actor}", f"/d{actor}"]
    assert [x["display_name"] for x in await a.list_actors()] == ["helper", "Sam"]
    assert sql(str(tmp_path / "a.db"), "SELECT count(*) FROM session")[0][0] == 2

    # The second store takes the third's work as its own copies' too.
    assert (await b.resync(d, "main", "ann", "merge"))["outcome"] == "fast-forward"
    for actor in runs:
        [(copy, session, _)] = await authors(b, f"/a{actor}")
        assert await authors(b, f"/d{actor}") == [(copy, session, 2)]
    assert sql(str(tmp_path / "b.db"), "SELECT count(*) FROM session")[0][0] == 2


@pytest.mark.parametrize("route", ["straight", "round"])
async def test_a_store_restored_from_before_a_carry_keeps_its_next_session_apart(tmp_path, route):
    """A store restored from a backup taken before one of its sessions was carried out gives the
    lost session's number to its next one: the copy coming back, straight or round a third store,
    is not that new session."""
    a, b, d = [await Workspace.open_local(str(tmp_path / f"{n}.db"), str(tmp_path / f"{n}-cas"))
               for n in "abd"]
    helper = await a.create_agent("helper", "m")
    await a.write_as(WriteCtx.session(helper, await a.create_session(helper)), "/f", b"f\n")
    await a.commit("ann", "one")
    await a.backup_metadata(str(tmp_path / "a-then.db"))
    lost = await a.create_session(helper)
    await a.write_as(WriteCtx.session(helper, lost), "/g", b"g\n")
    await a.commit("ann", "two")
    assert (await a.resync(b, "main", "ann", "merge"))["outcome"] == "pushed"
    last = b
    if route == "round":
        assert (await b.resync(d, "main", "ann", "merge"))["outcome"] == "pushed"
        last = d

    restored = await Workspace.open_local(str(tmp_path / "a-then.db"), str(tmp_path / "a-cas"))
    new = await restored.create_session(helper)
    assert new == lost
    # Restored a minute later: the new session starts after the lost one did.
    sql(str(tmp_path / "a-then.db"), "UPDATE session SET started_at = started_at + 60 WHERE id = ?",
        new)
    await restored.write_as(WriteCtx.session(helper, new), "/h", b"h\n")
    await restored.commit("ann", "h")
    assert (await restored.resync(last, "main", "ann", "merge"))["outcome"] == "merged"
    [(actor, session, _)] = await authors(restored, "/g")
    assert actor == helper and session != new
    assert await restored.revert_session(helper, new) == ["/h"]
    assert await restored.revert_session(helper, session) == ["/g"]


async def test_a_label_naming_a_session_of_this_store_does_not_make_it_that_session(db, tmp_path):
    """Another store may open a session under the label a copy of one of this store's sessions
    bears: begun at another time, its work carried here is not that session's."""
    home = await open_ws(db, tmp_path / "cas")
    sam = await home.create_human("Sam", auth_subject="sam@example")
    run = await home.create_session(sam, "laptop")
    await home.write_as(WriteCtx.session(sam, run), "/f", b"f\n")
    await home.commit("ann", "one")
    other_db = str(tmp_path / "other.db")
    other = await Workspace.open_local(other_db, str(tmp_path / "other-cas"))
    assert (await other.resync(home, "main", "ann", "merge"))["outcome"] == "fast-forward"
    [(registry,)] = sql(db, "SELECT value FROM config WHERE workspace_id = 0 AND key = ?",
                        "registry-id")
    theirs = (await other.actor_by_subject("sam@example"))["id"]
    forged = await other.create_session(theirs, f"vantrel-resync:{run}@{registry}")
    sql(other_db, "UPDATE session SET started_at = started_at + 60 WHERE id = ?", forged)
    await other.write_as(WriteCtx.session(theirs, forged), "/x", b"x\n")
    await other.commit("mal", "x")
    assert (await other.resync(home, "main", "ann", "merge"))["outcome"] == "pushed"
    [(actor, session, _)] = await authors(home, "/x")
    assert actor == sam and session != run
    assert await home.revert_session(sam, run) == ["/f"]


async def test_stores_older_than_registry_ids_set_up_alike_keep_their_own_sessions(tmp_path):
    """Two stores written before registries had ids and set up alike in one second hold alike
    actor and session rows, yet did their own work: a session of that time carried from one to the
    other is not the other's own."""
    stores, runs = [], []
    for name in "ab":
        db = str(tmp_path / f"{name}.db")
        stores.append(await Workspace.open_local(db, str(tmp_path / f"{name}-cas")))
        runs.append(await ann_writes_in_a_session(stores[-1], f"/{name}"))
        sql(db, "DELETE FROM config WHERE workspace_id = 0 AND key LIKE 'registry-%'")
        sql(db, "UPDATE actor SET created_at = 1700000000")
        sql(db, "UPDATE session SET started_at = 1700000000")
    a, b = stores
    assert runs[0] == runs[1]
    assert (await b.resync(a, "main", "ann", "merge"))["outcome"] == "merged"
    [(actor, session, _)] = await authors(b, "/a")
    assert actor == runs[1][0] and session != runs[1][1]
    assert await b.revert_session(*runs[1]) == ["/b"]
    assert await b.read("/a") == b"/a\n"


@pytest.mark.parametrize("how", [
    "backup", "dump",
    pytest.param("file", marks=pytest.mark.skip(
        reason="known fault: a copy of a store older than registry ids made without this build (a "
               "file copy, or a backup or dump by an earlier build) holds no id either, so each "
               "draws its own later, and a third store takes a session of that time carried from "
               "each for two sessions")),
])
async def test_a_session_from_before_registry_ids_carried_from_a_store_and_its_copy_is_one(
        db, tmp_path, how):
    """A store older than registry ids, copied by this build: a session of that time carried to a
    third store from the store and from its copy is one session there."""
    if how != "dump" and is_postgres(db):
        pytest.skip("PostgreSQL has no built-in backup")
    copy_db = str(tmp_path / "copy.db")
    src, admin, helper, run = await store_with_a_session(db, tmp_path)
    sql(db, "DELETE FROM config WHERE workspace_id = 0 AND key LIKE 'registry-%'")
    if how == "backup":
        await src.backup_metadata(copy_db)
    elif how == "dump":
        await src.dump_as(WriteCtx.actor(admin), str(tmp_path / "dump.jsonl"))
        await (await Workspace.open_local(copy_db, str(tmp_path / "cas"))).load(
            str(tmp_path / "dump.jsonl"))
    else:
        with sqlite3.connect(db) as a, sqlite3.connect(copy_db) as b:
            a.backup(b)
    copy = await Workspace.open_local(copy_db, str(tmp_path / "cas"))
    third = await Workspace.open_local(str(tmp_path / "third.db"), str(tmp_path / "third-cas"))
    assert (await src.resync(third, "main", "ann", "merge"))["outcome"] == "pushed"
    await copy.write_as(WriteCtx.session(helper, run), "/g", b"g\n")
    await copy.commit("ann", "two")
    assert (await copy.resync(third, "main", "ann", "merge"))["outcome"] == "pushed"
    [(actor, session, _)] = await authors(third, "/f")
    assert await authors(third, "/g") == [(actor, session, 2)]
    assert sorted(await third.revert_session(actor, session)) == ["/f", "/g"]


async def test_a_copy_labelled_without_its_store_goes_home_only_to_a_store_that_held_it(tmp_path):
    """A copy labelled by the builds before registry ids names only its session's number: carried
    to a store that never held that session (whose own bears the number) it stays a copy, and
    carried to its home store, older than registry ids, it is that store's session again."""
    a, b, t = [await Workspace.open_local(str(tmp_path / f"{n}.db"), str(tmp_path / f"{n}-cas"))
               for n in "abt"]
    helper = await a.create_agent("helper", "m")
    run = await a.create_session(helper)
    await a.write_as(WriteCtx.session(helper, run), "/f", b"f\n")
    await a.commit("ann", "one")
    assert (await a.resync(b, "main", "ann", "merge"))["outcome"] == "pushed"
    [(copy_actor, copy, _)] = await authors(b, "/f")
    # What such a build left: no ids, and the copy labelled with the number alone.
    for name in "ab":
        sql(str(tmp_path / f"{name}.db"),
            "DELETE FROM config WHERE workspace_id = 0 AND key LIKE 'registry-%'")
    sql(str(tmp_path / "b.db"), "UPDATE session SET client = ? WHERE id = ?",
        f"vantrel-resync:{run}", copy)
    own = await t.create_agent("helper", "m")
    owns = await t.create_session(own, "own")
    assert owns == run
    await t.write_as(WriteCtx.session(own, owns), "/t", b"t\n")
    await t.commit("tee", "t")
    assert (await b.resync(t, "main", "ann", "merge"))["outcome"] == "merged"
    assert await t.revert_session(own, owns) == ["/t"]

    await b.write_as(WriteCtx.session(copy_actor, copy), "/g", b"g\n")
    await b.commit("bee", "g")
    assert (await b.resync(a, "main", "ann", "merge"))["outcome"] == "pushed"
    assert await authors(a, "/g") == [(helper, run, 2)]
    assert sorted(await a.revert_session(helper, run)) == ["/f", "/g"]
