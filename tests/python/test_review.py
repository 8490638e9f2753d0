"""The review queue, the change feed, presence and live co-editing markers of Workspace."""

import inspect

import pytest
from conftest import sql

from vantrel import ConflictError, WriteCtx

SUGGESTION_KEYS = ["id", "actor_id", "session_id", "branch", "path", "base_hash", "proposed_hash",
                   "summary", "kind", "status", "created_ts", "resolved_ts", "resolved_by"]
EVENT_KEYS = ["seq", "actor_id", "session_id", "kind", "path", "detail", "ts", "branch"]
PRESENCE_KEYS = ["session_id", "actor_id", "display_name", "kind", "path", "last_seen"]
LIVE_KEYS = ["path", "session_id", "actor_id", "content_hash", "since", "checkpointed_at"]


@pytest.fixture
async def people(ws):
    author = await ws.create_human("Author")
    reviewer = await ws.create_human("Reviewer")
    return WriteCtx.session(author, 7), WriteCtx.session(reviewer, 8)


# ---- Suggestions -------------------------------------------------------------------------------


async def test_suggest_get_and_list(ws, people):
    author, _ = people
    await ws.write("/doc.md", b"one\n")
    sid = await ws.suggest(author, "/doc.md", b"two\n", summary="reword")
    did = await ws.suggest_delete(author, "/doc.md")
    s = await ws.get_suggestion(sid)
    assert list(s) == SUGGESTION_KEYS
    assert s["id"] == sid and s["actor_id"] == author.actor_id and s["session_id"] == 7
    assert s["branch"] == "main" and s["path"] == "/doc.md" and s["summary"] == "reword"
    assert s["base_hash"] == (await ws.stat("/doc.md"))["content"]
    assert s["kind"] == "bytes" and s["status"] == "pending"
    assert s["resolved_ts"] is None and s["resolved_by"] is None
    d = await ws.get_suggestion(did)
    assert d["proposed_hash"] is None and d["summary"] is None

    assert [x["id"] for x in await ws.list_suggestions()] == [did, sid]
    assert [x["id"] for x in await ws.list_suggestions("pending", "/doc.md")] == [did, sid]
    assert await ws.list_suggestions(path="/doc.md/") == []
    assert await ws.get_suggestion(99999) is None
    for bad in ["Pending", "", "done\n"]:
        with pytest.raises(ValueError) as e:
            await ws.list_suggestions(bad)
        assert str(e.value) == "unknown status " + repr(bad).replace("'", '"')
    with pytest.raises(TypeError):
        await ws.suggest(author, "/doc.md", "text is not bytes")
    with pytest.raises(FileNotFoundError, match="not found: /missing"):
        await ws.suggest_delete(author, "/missing")


async def test_propose_only_and_denied_actors(ws, db, people):
    author, _ = people
    await ws.set_acl_default_deny(True)
    with pytest.raises(PermissionError, match="may not propose changes to at /a"):
        await ws.suggest(author, "/a", b"x")
    assert await ws.list_suggestions() == [] and await ws.watch() == []
    await ws.grant(author.actor_id, "/", "propose")
    assert await ws.suggest(author, "/a", b"x") > 0


async def test_read_filtered_twins(ws, db, people):
    author, _ = people
    outsider = WriteCtx.actor(await ws.create_human("Outsider"))
    open_id = await ws.suggest(author, "/open/a", b"1")
    secret_id = await ws.suggest(author, "/secret/b", b"2")
    await ws.grant(outsider.actor_id, "/secret", "write")
    assert len(await ws.list_suggestions_as(outsider)) == 2
    await ws.set_acl_enforce_reads(True)
    assert [s["id"] for s in await ws.list_suggestions_as(outsider)] == [open_id]
    assert await ws.get_suggestion_as(outsider, secret_id) is None
    assert (await ws.get_suggestion_as(outsider, open_id))["id"] == open_id
    with pytest.raises(FileNotFoundError, match=f"not found: suggestion #{secret_id}"):
        await ws.suggestion_diff_as(outsider, secret_id)
    assert (await ws.suggestion_diff_as(outsider, open_id)).startswith("--- original\n")
    with pytest.raises(ValueError, match="unknown status"):
        await ws.list_suggestions_as(outsider, "nope")
    with pytest.raises(FileNotFoundError, match="not found: actor 4242"):
        await ws.get_suggestion_as(WriteCtx.actor(4242), open_id)
    doc = inspect.getdoc(ws.get_suggestion_as)
    assert "guessable" in doc and "None" in doc


async def test_diff_and_content(ws, people):
    author, _ = people
    created = await ws.suggest(author, "/new.txt", b"a\nb\n")
    assert await ws.suggestion_diff(created) == \
        "--- original\n+++ modified\n@@ -0,0 +1,2 @@\n+a\n+b\n"
    assert await ws.suggestion_content(created) == {"base": "", "proposed": "a\nb\n"}
    # A body that is not UTF-8 reads as its size and content hash, a missing one opposite it as
    # "no body".
    await ws.write("/old.txt", b"x\xffy")
    deleted = await ws.suggest_delete(author, "/old.txt")
    line = f"binary body: 3 bytes, content {(await ws.get_suggestion(deleted))['base_hash']}\n"
    assert await ws.suggestion_content(deleted) == {"base": line, "proposed": None}
    assert await ws.suggestion_diff(deleted) == \
        f"--- original\n+++ modified\n@@ -1 +1 @@\n-{line}+no body\n"
    for method in (ws.suggestion_diff, ws.suggestion_content):
        with pytest.raises(FileNotFoundError) as e:
            await method(31337)
        assert str(e.value) == "not found: suggestion #31337"


# ---- Review ------------------------------------------------------------------------------------


async def test_reject_and_supersede(ws, people):
    author, reviewer = people
    await ws.write("/p", b"v1")
    mine = await ws.suggest(author, "/p", b"a")
    stale = await ws.suggest(author, "/p", b"b")
    await ws.reject_suggestion(mine, author)  # withdrawing needs no grant
    s = await ws.get_suggestion(mine)
    assert s["status"] == "rejected" and s["resolved_by"] == author.actor_id
    with pytest.raises(ValueError, match=f"suggestion #{mine} is already rejected"):
        await ws.reject_suggestion(mine, reviewer)
    with pytest.raises(FileNotFoundError, match="suggestion #555"):
        await ws.reject_suggestion(555, reviewer)

    assert await ws.supersede_stale_suggestions("/p") == 0
    await ws.write("/p", b"v2")
    assert await ws.supersede_stale_suggestions("/p") == 1
    assert (await ws.get_suggestion(stale))["status"] == "superseded"
    kinds = [(e["kind"], e["actor_id"]) for e in await ws.watch()]
    assert kinds == [("write", None), ("suggest", author.actor_id), ("suggest", author.actor_id),
                     ("reject", author.actor_id), ("write", None), ("supersede", author.actor_id)]
    assert inspect.getdoc(ws.supersede_stale_suggestions).startswith(
        "Retire pending suggestions for `path` whose base content has already moved\non")


# ---- Change feed -------------------------------------------------------------------------------


async def test_record_event_and_watch_paging(ws):
    assert await ws.watch() == []
    seq = await ws.record_event("deploy", "/", actor_id=3, session_id=4, detail="v1",
                                branch="release")
    first = (await ws.watch())[0]
    assert list(first) == EVENT_KEYS
    assert first["seq"] == seq and first["kind"] == "deploy" and first["branch"] == "release"
    await ws.record_event("write", "/x")  # a host event may reuse a system kind
    assert (await ws.watch(seq))[0]["branch"] is None  # no branch looked up
    for i in range(2498):
        await ws.record_event("tick", f"/t{i}")
    page1 = await ws.watch()
    page2 = await ws.watch(page1[-1]["seq"])
    page3 = await ws.watch(page2[-1]["seq"])
    assert (len(page1), len(page2), len(page3)) == (1000, 1000, 500)
    assert await ws.watch(page3[-1]["seq"]) == []
    assert (await ws.watch(-10))[0]["seq"] == seq
    with pytest.raises(TypeError):
        await ws.record_event("k", 5)


# ---- Presence ----------------------------------------------------------------------------------


async def test_presence(ws, db, people):
    author, reviewer = people
    await ws.touch(author.actor_id, 10, "/a")
    await ws.touch(author.actor_id, 10)
    await ws.touch(reviewer.actor_id, 20, "/secret/x")
    await ws.touch(4242, 30, "/ghost")  # no actor row: never listed
    rows = await ws.presence()
    assert {r["session_id"] for r in rows} == {10, 20}
    row = next(r for r in rows if r["session_id"] == 10)
    assert list(row) == PRESENCE_KEYS
    assert row["path"] is None and row["display_name"] == "Author" and row["kind"] == "human"
    assert await ws.presence(-100) == []
    assert await ws.presence_as(author, 60) == rows
    await ws.set_acl_enforce_reads(True)
    await ws.grant(author.actor_id, "/secret", "write")
    assert await ws.presence_as(author, 60) == []
    with pytest.raises(TypeError):
        await ws.presence_as(author)
    sql(db, "UPDATE presence SET last_seen = last_seen - 100 WHERE session_id IN (10, 30)")
    assert await ws.reap_presence(50) == 2
    assert await ws.reap_presence(50) == 0
    assert [r["session_id"] for r in await ws.presence(3600)] == [20]


# ---- Live markers ------------------------------------------------------------------------------


async def test_live_markers(ws, db, people):
    author, _ = people
    await ws.write("/doc", b"body")
    sql(db, "INSERT INTO live_doc(workspace_id, path, session_id, actor_id, content_hash, since) "
            "VALUES (1, '/doc', NULL, ?, NULL, 100), (1, '/gone', 7, ?, NULL, 50)",
        author.actor_id, author.actor_id)
    m = await ws.live_doc("/doc")
    assert list(m) == LIVE_KEYS
    assert m["session_id"] is None and m["checkpointed_at"] is None and m["since"] == 100
    assert [x["path"] for x in await ws.live_paths()] == ["/doc", "/gone"]
    assert await ws.read_live("/doc") == (b"body", m)
    with pytest.raises(FileNotFoundError):
        await ws.read_live("/gone")
    assert await ws.live_doc_as(author, "/doc") == m
    await ws.set_acl_enforce_reads(True)
    await ws.grant(author.actor_id, "/doc", "write")
    assert await ws.live_doc_as(author, "/doc") is None
    assert [x["path"] for x in await ws.live_paths_as(author)] == ["/gone"]
    await ws.end_coedit("/doc")
    await ws.end_coedit("/doc")
    assert await ws.live_doc("/doc") is None
    assert [e["kind"] for e in await ws.watch()] == ["write", "acl_grant"]  # none from markers


async def test_accept_cycle(ws, people):
    author, reviewer = people
    await ws.write("/doc", b"one\n")
    sid = await ws.suggest(author, "/doc", b"one\ntwo\n")
    stale = await ws.suggest(author, "/doc", b"other\n")
    await ws.accept_suggestion(sid, reviewer)
    assert await ws.read("/doc") == b"one\ntwo\n"
    s = await ws.get_suggestion(sid)
    assert s["status"] == "accepted" and s["resolved_by"] == reviewer.actor_id
    assert (await ws.get_suggestion(stale))["status"] == "superseded"
    events = [(e["kind"], e["actor_id"]) for e in await ws.watch()]
    assert events[-2:] == [("accept", reviewer.actor_id), ("supersede", author.actor_id)]
    with pytest.raises(ValueError, match=f"suggestion #{sid} is already accepted"):
        await ws.accept_suggestion(sid, reviewer)
    own = await ws.suggest(author, "/doc", b"x")
    with pytest.raises(ValueError, match="cannot be accepted by its author"):
        await ws.accept_suggestion(own, author)
    await ws.write("/doc", b"moved on\n")
    with pytest.raises(ConflictError, match="marked superseded \u2014 re-diff and re-suggest"):
        await ws.accept_suggestion(own, reviewer)
    assert await ws.read("/doc") == b"moved on\n"
    gone = await ws.suggest_delete(author, "/doc")
    await ws.accept_suggestion(gone, reviewer)
    with pytest.raises(FileNotFoundError):
        await ws.stat("/doc")
    with pytest.raises(FileNotFoundError, match="suggestion #999"):
        await ws.accept_suggestion(999, reviewer)


async def test_write_and_remove_or_propose(ws, people):
    author, reviewer = people
    await ws.set_write_policy(author.actor_id, "propose")
    out = await ws.write_or_propose(reviewer, "/a/b.txt", b"direct", summary="ignored")
    assert out.wrote is True and out.suggestion_id is None and repr(out) == "WriteOutcome(wrote)"
    assert await ws.read("/a/b.txt") == b"direct"
    queued = await ws.write_or_propose(author, "/a/b.txt", b"queued", summary="please")
    assert queued.wrote is False
    assert repr(queued) == f"WriteOutcome(proposed suggestion #{queued.suggestion_id})"
    assert (await ws.get_suggestion(queued.suggestion_id))["summary"] == "please"
    assert await ws.read("/a/b.txt") == b"direct"
    removal = await ws.remove_or_propose(author, "/a/b.txt")
    assert removal.wrote is False
    assert (await ws.get_suggestion(removal.suggestion_id))["proposed_hash"] is None
    with pytest.raises(FileNotFoundError):
        await ws.remove_or_propose(author, "/missing")
    assert (await ws.remove_or_propose(reviewer, "/a/b.txt")).wrote is True
    kinds = [(e["kind"], e["path"], e["actor_id"]) for e in await ws.watch()]
    assert kinds == [("write", "/a/b.txt", reviewer.actor_id),
                     ("suggest", "/a/b.txt", author.actor_id),
                     ("suggest", "/a/b.txt", author.actor_id),
                     ("remove", "/a/b.txt", reviewer.actor_id)]
    await ws.set_acl_default_deny(True)
    with pytest.raises(PermissionError, match="may not write or propose at /z"):
        await ws.write_or_propose(reviewer, "/z", b"z")
    with pytest.raises(PermissionError, match="may not remove or propose removal at /z"):
        await ws.remove_or_propose(reviewer, "/z")
    with pytest.raises(TypeError):
        await ws.write_or_propose(reviewer, "/z", "not bytes")
