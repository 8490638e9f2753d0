"""Commits, history, diffs, branches, checkout and merges through Workspace."""

import inspect
import shutil
import sqlite3
import subprocess

import pytest

from vantrel import Workspace, WriteCtx

DIFF3 = "<<<<<<< ours\n{}||||||| original\n{}=======\n{}>>>>>>> theirs\n"


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "ws.db")


@pytest.fixture
async def ws(db, tmp_path):
    return await Workspace.open_local(db, str(tmp_path / "cas"))


def sql(db, statement, *args):
    with sqlite3.connect(db) as c:
        return c.execute(statement, args).fetchall()


def feed(db):
    return sql(db, "SELECT kind, path, detail, actor_id, session_id, branch FROM fs_event "
                   "WHERE kind IN ('commit', 'branch', 'checkout') ORDER BY seq")


def grant(db, actor, prefix, perms):
    sql(db, "INSERT OR REPLACE INTO acl(workspace_id, actor_id, path_prefix, perms, granted_at) "
            "VALUES (1, ?, ?, ?, 0)", actor, prefix, perms)
    rows = sql(db, "SELECT value FROM config WHERE workspace_id = 1 AND key = 'acl.generation'")
    gen = int(rows[0][0]) if rows else 0
    sql(db, "INSERT OR REPLACE INTO config(workspace_id, key, value) "
            "VALUES (1, 'acl.generation', ?)", str(gen + 1))


async def raises(call, exc, message):
    """call: an awaitable, or a function making one (for errors raised before it is made)."""
    with pytest.raises(exc) as e:
        await (call() if callable(call) else call)
    assert type(e.value) is exc
    assert str(e.value) == message


async def test_history_round_trip(ws, db):
    assert (await ws.log(), await ws.branches(), await ws.current_branch()) == ([], [], "main")
    await ws.write("/a.txt", b"one\ntwo\n")
    await ws.mkdir_p("/d")
    await ws.write("/d/e", b"")
    await ws.symlink("a.txt", "/ln")
    assert await ws.status() == [
        {"path": p, "status": "added"} for p in ("/a.txt", "/d/e", "/ln")]
    c1 = await ws.commit("ada", "first")
    assert len(c1) == 64 and await ws.status() == []
    await ws.write("/a.txt", b"one\nTWO\n")
    await ws.remove("/ln")
    c2 = await ws.commit("bob", "second")
    log = await ws.log()
    assert [list(e) for e in log] == [["hash", "author", "message", "timestamp", "parents"]] * 2
    assert [(e["hash"], e["author"], e["message"], e["parents"]) for e in log] == [
        (c2, "bob", "second", [c1]), (c1, "ada", "first", [])]
    assert isinstance(log[0]["timestamp"], int)
    assert await ws.diff(c1, "HEAD") == [
        {"path": "/a.txt", "status": "modified"}, {"path": "/ln", "status": "deleted"}]
    assert await ws.diff_file(c1, "main", "/a.txt") == (
        "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n")
    assert await ws.diff_file(from_=c1, to=c2, path="/d/e") == ""
    await raises(ws.diff("nope", "HEAD"), FileNotFoundError, "not found: ref or commit nope")
    assert await ws.branches() == [{"name": "main", "hash": c2}]
    # Only the commits appended events; the branch is the one committed to.
    assert feed(db) == [("commit", "/", m, None, None, "main") for m in ("first", "second")]


async def test_branches_checkout_and_merges(ws, db):
    await ws.write("/f", b"a\nb\nc\nd\ne\n")
    c1 = await ws.commit("t", "base")
    await ws.create_branch("topic")
    assert await ws.merge_branch("main", "t") == {
        "outcome": "already_up_to_date", "commit": None, "conflicts": []}
    await ws.checkout("topic")
    assert await ws.current_branch() == "topic"
    await ws.write("/f", b"a\nb\nc\nd\nE\n")
    t1 = await ws.commit("t", "topic edit")
    await ws.checkout(name="main")
    await ws.write("/f", b"A\nb\nc\nd\ne\n")
    await ws.commit("t", "main edit")
    out = await ws.merge_branch("topic", "merger")
    assert out["outcome"] == "merged" and out["conflicts"] == []
    head = (await ws.log())[0]
    assert (head["hash"], head["message"], head["author"]) == (out["commit"], "merge topic", "merger")
    assert await ws.read("/f") == b"A\nb\nc\nd\nE\n"
    # By hash: a fast-forward of a branch that is behind.
    await ws.checkout("topic")
    out = await ws.merge(head["hash"], "t", "ff")
    assert out == {"outcome": "fast_forward", "commit": head["hash"], "conflicts": []}
    assert feed(db) == [("commit", "/", m, None, None, b) for m, b in
                        (("base", "main"), ("topic edit", "topic"), ("main edit", "main"))]
    for bad in ("topic", c1.upper(), c1[:63]):
        await raises(lambda: ws.merge(bad, "t", "m"), ValueError, f'not a hash: "{bad}"')
    await raises(ws.merge_branch("HEAD", "t"), FileNotFoundError, "not found: branch HEAD")
    await raises(ws.checkout("nope"), FileNotFoundError, "not found: branch nope")
    assert t1 != c1


async def test_conflicted_merge_until_the_next_commit(ws):
    await ws.write("/g", b"base\n")
    await ws.write("/h", b"base\n")
    await ws.commit("t", "base")
    await ws.create_branch("topic")
    await ws.checkout("topic")
    await ws.write("/g", b"topic\n")
    await ws.write("/h", b"topic\n")
    t1 = await ws.commit("t", "topic")
    await ws.checkout("main")
    await ws.write("/h", b"main\n")
    await ws.write("/g", b"main\n")
    await ws.commit("t", "main")
    out = await ws.merge_branch("topic", "t", None)
    assert out == {"outcome": "conflicts", "commit": None, "conflicts": [
        {"path": "/g", "kind": "content"}, {"path": "/h", "kind": "content"}]}
    assert await ws.conflicts() == out["conflicts"]
    assert await ws.read("/g") == DIFF3.format("main\n", "base\n", "topic\n").encode()
    # MERGE_HEAD is listed while the merge is open, and can be named.
    assert {"name": "MERGE_HEAD", "hash": t1} in await ws.branches()
    assert (await ws.merge_branch("MERGE_HEAD", "t"))["outcome"] == "conflicts"
    await ws.write("/g", b"resolved\n")
    await ws.write("/h", b"resolved\n")
    c = await ws.commit("t", "resolve")
    assert (await ws.log())[0]["parents"][1] == t1 and (await ws.log())[0]["hash"] == c
    assert await ws.conflicts() == []
    assert [b["name"] for b in await ws.branches()] == ["main", "topic"]


async def test_versioning_mode(ws, db):
    assert await ws.versioning_mode() == "native"
    for bad in ("OFF", " off", ""):
        await raises(lambda: ws.set_versioning_mode(bad), ValueError,
                     f'unknown versioning mode "{bad}"; expected "off", "native", or "git"')
    sql(db, "UPDATE config SET value = 'OFF' WHERE workspace_id = 1 AND key = 'versioning'")
    assert await ws.versioning_mode() == "native"
    await ws.set_versioning_mode("git")
    assert await ws.versioning_mode() == "git"
    await ws.write("/f", b"x")
    await ws.commit("t", "m")
    await ws.set_versioning_mode(mode="off")
    off = "invalid argument: versioning is disabled (off mode)"
    for call in (ws.commit("t", "m"), ws.create_branch("b"), ws.checkout("main"),
                 ws.merge_branch("main", "t")):
        await raises(call, ValueError, off)
    # The lookup of merge_branch comes before the mode; the reading methods still answer.
    await raises(ws.merge_branch("nope", "t"), FileNotFoundError, "not found: branch nope")
    assert len(await ws.log()) == 1 and await ws.status() == [] and await ws.conflicts() == []


async def test_attributed_methods(ws, db):
    reader = await ws.create_human("Reader")
    writer = await ws.create_human("Writer")
    session = await ws.create_session(writer)
    await ws.set_acl_default_deny(True)
    grant(db, reader, "", 1)
    grant(db, writer, "", 7)
    rctx, wctx = WriteCtx.actor(reader), WriteCtx.session(writer, session)
    await ws.mkdir_p("/pub")
    await ws.mkdir_p("/secret")
    await ws.write("/pub/a", b"1\n")
    await ws.write("/secret/b", b"1\n")

    denied = ("denied: actor {} may not {} (it affects the whole workspace) at / "
              "(effective permissions: read)")
    await raises(ws.commit_as(rctx, "r", "m"), PermissionError, denied.format(reader, "commit"))
    await ws.set_versioning_mode("off")  # the check still comes first
    await raises(ws.commit_as(rctx, "r", "m"), PermissionError, denied.format(reader, "commit"))
    await ws.set_versioning_mode("native")
    await raises(ws.create_branch_as(rctx, "bad name"), PermissionError,
                 denied.format(reader, "create a branch"))
    await raises(ws.commit_as(WriteCtx.actor(999), "x", "m"), FileNotFoundError,
                 "not found: actor 999")
    assert feed(db) == []

    c1 = await ws.commit_as(wctx, "w", "first")
    await ws.create_branch_as(wctx, "topic")
    await ws.checkout_as(ctx=wctx, branch="topic")
    assert feed(db) == [("commit", "/", "first", writer, session, "main"),
                        ("branch", "/", "topic", writer, session, "main"),
                        ("checkout", "/", "topic", writer, session, "topic")]
    await raises(ws.checkout_as(rctx, "main"), PermissionError,
                 denied.format(reader, "check out a branch"))

    await ws.write("/pub/a", b"2\n")
    await ws.write("/secret/b", b"2\n")
    c2 = await ws.commit("w", "second")
    everything = await ws.diff(c1, c2)
    assert len(everything) == 2
    # Read enforcement off: the checked forms answer as the plain ones.
    assert await ws.diff_as(rctx, c1, c2) == everything
    assert await ws.diff_file_as(rctx, c1, c2, "/secret/b") == await ws.diff_file(c1, c2,
                                                                                 "/secret/b")
    await ws.set_acl_enforce_reads(True)
    grant(db, reader, "/secret", 0)
    assert await ws.diff_as(rctx, c1, c2) == [{"path": "/pub/a", "status": "modified"}]
    await raises(ws.diff_as(rctx, "nope", c2), FileNotFoundError, "not found: ref or commit nope")
    await raises(ws.diff_file_as(rctx, "nope", c2, "/secret/b"), PermissionError,
                 f"denied: actor {reader} may not diff at /secret/b (effective permissions: none)")
    assert (await ws.diff_file_as(rctx, c1, c2, "/pub/a")).startswith("--- original\n")


async def test_argument_checks(ws):
    with pytest.raises(TypeError):
        ws.commit("a")
    with pytest.raises(TypeError):
        ws.diff(1, "HEAD")
    with pytest.raises(TypeError):
        ws.commit_as("not a ctx", "a", "m")
    assert str(inspect.signature(ws.merge_branch)) == "(branch, author, message=None)"
    assert str(inspect.signature(ws.diff_file_as)) == "(ctx, from_, to, path)"


# Text merges through a branch merge, checked against git's own three-way merge of the same
# three texts (markers in diff3 style, labelled ours / original / theirs).
MERGE_FIXTURES = [
    ("a\nb\nc\nd\ne\nf\n", "a\nB\nc\nd\ne\nf\n", "a\nb\nc\nd\nE\nf\n"),
    ("a\nb\nc\n", "a\nx\nc\n", "a\ny\nc\n"),
    ("a\nb\nc\n", "a\nb\nc\nours\n", "a\nb\nc\ntheirs\n"),
    ("a\nb\nc\n", "b\nc\n", "a\nb\n"),
    ("1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\nX\n4\n5\n6\nY\n8\n", "1\n2\nX\n4\n5\nZ\n7\n8\n"),
    ("", "new\nlines\n", "other\nlines\n"),
    ("a\nb\nc", "a\nb\nC", "A\nb\nc"),
    ("a\nb\nc\n", "a\nb\nc\n\n\nd\n", "a\nB\nc\n"),
    ("x\ny\nz\n", "x\nsame\nz\n", "x\nsame\nz\nw\n"),
]


@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
@pytest.mark.parametrize("base, ours, theirs", MERGE_FIXTURES)
async def test_text_merge_matches_git(ws, tmp_path, base, ours, theirs):
    await ws.write("/f", base.encode())
    await ws.commit("t", "base")
    await ws.create_branch("topic")
    await ws.checkout("topic")
    await ws.write("/f", theirs.encode())
    await ws.commit("t", "theirs")
    await ws.checkout("main")
    await ws.write("/f", ours.encode())
    await ws.commit("t", "ours")
    out = await ws.merge_branch("topic", "t")

    files = {}
    for name, body in (("ours", ours), ("base", base), ("theirs", theirs)):
        files[name] = tmp_path / name
        files[name].write_bytes(body.encode())
    git = subprocess.run(
        ["git", "merge-file", "-p", "--diff3", "-L", "ours", "-L", "original", "-L", "theirs",
         str(files["ours"]), str(files["base"]), str(files["theirs"])],
        capture_output=True)
    assert (await ws.read("/f")) == git.stdout
    assert (out["outcome"] == "conflicts") == (git.returncode != 0)
