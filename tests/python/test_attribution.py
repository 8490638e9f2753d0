"""Attribution from Python: attributed writes and blame, explicit spans, the edit-operation log,
session revert, grants, the attributed file methods and trash restore, and every checked (_as)
method refusing an actor without the permission it needs."""

import sqlite3

import pytest

from vantrel import VantrelError, Workspace, WriteCtx

BLAME_KEYS = ["byte_start", "byte_end", "line_start", "line_end", "session", "actor"]
EDIT_OP_KEYS = ["id", "actor_id", "session_id", "path", "op", "byte_start", "byte_len", "pre_hash",
                "post_hash", "ts"]
GRANT_KEYS = ["actor_id", "path_prefix", "perms", "granted_at", "granted_by"]


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "ws.db")


@pytest.fixture
async def ws(db, tmp_path):
    return await Workspace.open_local(db, str(tmp_path / "cas"))


def raw(db, sql, *args):
    with sqlite3.connect(db) as c:
        return c.execute(sql, args).fetchall()


def events(db):
    return raw(db, "SELECT kind, path, detail, actor_id, session_id FROM fs_event ORDER BY seq")


def denied(actor, op, path, perms="none"):
    return f"denied: actor {actor} may not {op} at {path} (effective permissions: {perms})"


# ---- Attributed writes, blame and the edit-operation log ---------------------------------------


async def test_write_as_carries_lines_and_blame_reports_them(ws, db):
    a = await ws.create_human("ada")
    b = await ws.create_agent("bot", "m")
    s = await ws.create_session(b)
    await ws.write_as(WriteCtx.actor(a), "/f", b"a\nb\n")
    await ws.write_as(WriteCtx.session(b, s), "/f", b"a\nx\nb\n")
    spans = await ws.blame("/f")
    assert [list(r) for r in spans] == [BLAME_KEYS] * 3
    assert [(r["byte_start"], r["byte_end"], r["line_start"], r["line_end"], r["session"],
             r["actor"]["id"]) for r in spans] == [(0, 2, 1, 1, None, a), (2, 4, 2, 2, s, b),
                                                   (4, 6, 3, 3, None, a)]
    assert spans[1]["actor"] == await ws.actor(b)

    ops = await ws.edit_ops(b)
    assert [list(op) for op in ops] == [EDIT_OP_KEYS]
    assert (ops[0]["op"], ops[0]["path"], ops[0]["session_id"], ops[0]["byte_len"]) == (
        "write", "/f", s, 6)
    assert ops[0]["pre_hash"] == (await ws.edit_ops(a))[0]["post_hash"]
    assert await ws.edit_ops(b, session_id=s) == ops
    assert await ws.edit_ops(a, session_id=s) == []
    assert events(db) == [("write", "/f", None, a, None), ("write", "/f", None, b, s)]


async def test_write_as_is_unchecked(ws):
    p = await ws.create_agent("bot", "m")
    await ws.set_write_policy(p, "propose")
    await ws.write_as(WriteCtx.actor(p), "/f", [104, 105])  # a propose-only actor still writes
    assert await ws.read("/f") == b"hi"
    with pytest.raises(FileNotFoundError, match="^not found: /no/f$"):
        await ws.write_as(WriteCtx.actor(p), "/no/f", b"x")
    with pytest.raises(TypeError):
        ws.write_as(WriteCtx.actor(p), "/f", "text")


async def test_write_as_blamed(ws, db):
    a = await ws.create_human("ada")
    b = await ws.create_human("bob")
    await ws.write_as_blamed(WriteCtx.actor(b), "/h", b"hello", [(a, 0, 3), (a, 0, 2), (b, 7, 0)])
    assert [(r["actor"]["id"], r["byte_end"]) for r in await ws.blame("/h")] == [(a, 5)]
    assert [op["op"] for op in await ws.edit_ops(a)] == ["coedit"]
    assert events(db) == [("write", "/h", None, b, None)]

    with pytest.raises(ValueError, match="spans cover 4 bytes for 5-byte content"):
        await ws.write_as_blamed(WriteCtx.actor(b), "/h", b"hello", [(a, 0, 4)])
    with pytest.raises(ValueError, match="^invalid argument: write_as_blamed requires UTF-8 text$"):
        await ws.write_as_blamed(WriteCtx.actor(b), "/h", b"\xff", [(a, 0, 1)])
    assert len(events(db)) == 1  # failures append no event
    for bad in ([(a, 0)], [[a, 0, 5]], "abc", 5):
        with pytest.raises(TypeError):
            ws.write_as_blamed(WriteCtx.actor(b), "/h", b"hello", bad)
    with pytest.raises(OverflowError):
        ws.write_as_blamed(WriteCtx.actor(b), "/h", b"hello", [(a, 0, -5)])


async def test_blame_refuses_a_map_that_does_not_match_its_body(ws, db):
    a = await ws.create_human("ada")
    await ws.write_as(WriteCtx.actor(a), "/f", b"abcd")
    raw(db, "UPDATE blob_blame SET runs = ?", f"{a},0,3")
    with pytest.raises(VantrelError, match="blame map covers 3 bytes but the content is 4"):
        await ws.blame("/f")
    raw(db, "UPDATE blob_blame SET runs = '42,0,4'")
    with pytest.raises(FileNotFoundError, match="^not found: actor 42$"):
        await ws.blame("/f")


# ---- Session revert ----------------------------------------------------------------------------


async def test_revert_one_session_among_three(ws):
    a = await ws.create_human("ada")
    b = await ws.create_agent("bot", "m")
    s1, s2, s3 = [await ws.create_session(x) for x in (a, b, b)]
    await ws.write_as(WriteCtx.session(a, s1), "/f", b"1\n5\n")
    await ws.write_as(WriteCtx.session(b, s2), "/f", b"1\n2\n5\n")
    await ws.write_as(WriteCtx.session(b, s3), "/f", b"1\n2\n3\n5\n")
    assert await ws.revert_session(b, s2) == ["/f"]
    assert await ws.read("/f") == b"1\n3\n5\n"
    assert await ws.revert_session(b, s2) == []
    assert [op["op"] for op in await ws.edit_ops(b)] == ["write", "write", "revert"]

    reviewer = await ws.create_human("rev")
    await ws.grant(reviewer, "/", "read")
    with pytest.raises(PermissionError) as e:
        await ws.revert_session_as(WriteCtx.actor(reviewer), b, s3)
    assert str(e.value) == denied(reviewer, "revert a session across every path (it affects the "
                                  "whole workspace)", "/", "read")
    await ws.grant(reviewer, "/", "read,write")
    assert await ws.revert_session_as(WriteCtx.actor(reviewer), b, s3, path_prefix="/f") == ["/f"]
    assert await ws.read("/f") == b"1\n5\n"
    with pytest.raises(ValueError):
        await ws.revert_session(b, s3, path_prefix="relative")


# ---- Grants ------------------------------------------------------------------------------------


@pytest.mark.parametrize("perms, want", [
    ("Read + WRITE", ["read", "write"]),
    ("read,write", ["read", "write"]),
    (["read", "write"], ["read", "write"]),
    (("propose",), ["propose"]),
    ("", []),
    ("none", []),
    ("none+read", ["read"]),
])
async def test_permission_names(ws, perms, want):
    await ws.grant(7, "/p", perms)
    assert (await ws.list_grants(7))[0]["perms"] == want


@pytest.mark.parametrize("perms, error, text", [
    ("Read;Write", ValueError, 'unknown permission "read;write" (expected "read", "write", '
                               '"propose", or "none")'),
    ([" read"], ValueError, 'unknown permission " read"'),
    ("read\twrite", ValueError, 'unknown permission "read\\twrite"'),
    (5, TypeError, None),
    (["read", 1], TypeError, None),
])
async def test_bad_permission_names_raise_when_called(ws, perms, error, text):
    with pytest.raises(error) as e:
        ws.grant(7, "/p", perms)
    if text:
        assert text in str(e.value)


async def test_grants_are_listed_revoked_and_recorded(ws, db):
    a = await ws.create_human("ada")
    await ws.grant(12, "/", "read+write", granted_by=a)
    await ws.grant(12, " /docs/ ", ["read"])
    grants = await ws.list_grants()
    assert [list(g) for g in grants] == [GRANT_KEYS] * 2
    assert [(g["path_prefix"], g["perms"], g["granted_by"]) for g in grants] == [
        ("/docs", ["read"], None), ("", ["read", "write"], a)]
    assert await ws.revoke(12, "/docs") is True
    assert await ws.revoke(12, "/docs", revoked_by=a) is False
    assert [e[:4] for e in events(db)] == [("acl_grant", "/", "actor 12 -> read+write", a),
                                           ("acl_grant", "/docs", "actor 12 -> read", None),
                                           ("acl_revoke", "/docs", "actor 12 -> none", None)]
    with pytest.raises(ValueError, match="scope root must be absolute"):
        await ws.grant(12, "docs", "read")
    with pytest.raises(ValueError, match="may not contain '..'"):
        await ws.grant(12, "/a/../b", "read")


async def test_grant_as_hands_on_only_what_the_granter_holds(ws):
    a = await ws.create_human("ada")
    c = await ws.create_human("cy")
    await ws.grant(a, "/docs", "write+propose")
    with pytest.raises(PermissionError) as e:
        await ws.grant_as(WriteCtx.actor(a), c, "/docs/a", "read")
    assert str(e.value) == (f"denied: actor {a} may not grant read at /docs/a: it holds only "
                            f"write+propose there,{' ' * 18}and a grant cannot hand on a "
                            "permission the granter does not have")
    await ws.grant_as(WriteCtx.actor(a), c, "/docs/a", "write+propose")
    assert (await ws.list_grants(c))[0]["granted_by"] == a
    with pytest.raises(FileNotFoundError, match="^not found: actor 999$"):
        await ws.grant_as(WriteCtx.actor(999), c, "/docs", "read")


async def test_effective_perms_answers_for_the_normalised_path(ws):
    a = await ws.create_human("ada")
    assert await ws.effective_perms(a, "/x") == ["read", "write", "propose"]
    await ws.grant(a, "/secret", "none")
    assert await ws.effective_perms(a, "//secret/x/") == []
    await ws.set_acl_default_deny(True)
    assert await ws.effective_perms(a, "/x") == []
    with pytest.raises(ValueError):
        await ws.effective_perms(a, "secret")


# ---- Every checked method refuses before it touches anything -----------------------------------

CHECKED = [
    ("mkdir_as", ("/p/d",), "create directories", "/p/d"),
    ("rename_as", ("/p/f", "/g"), "rename files from", "/p/f"),
    ("symlink_as", ("/t", "/p/l"), "create symlinks", "/p/l"),
    ("write_path_as", ("/p/n", "SRC"), "write a file", "/p/n"),
    ("grant_as", (1, "/p", "read"), "grant permissions at", "/p"),
    ("revoke_as", (1, "/p"), "revoke permissions at", "/p"),
    ("revert_session_as", (1, 1, "/p"), "revert edits under", "/p"),
    ("read_as", ("/p/f",), "read", "/p/f"),
    ("read_range_as", ("/p/f", 0, 1), "read", "/p/f"),
    ("readlink_as", ("/p/f",), "read", "/p/f"),
    ("stat_as", ("/p/missing",), "stat", "/p/missing"),
    ("ls_as", ("/p",), "list", "/p"),
    ("blame_as", ("/p/f",), "read blame for", "/p/f"),
]


@pytest.mark.parametrize("method, args, op, path", CHECKED, ids=[c[0] for c in CHECKED])
async def test_checked_method_refuses(ws, db, tmp_path, method, args, op, path):
    src = tmp_path / "src"
    src.write_bytes(b"source")
    args = tuple(str(src) if x == "SRC" else x for x in args)
    owner = await ws.create_human("owner")
    await ws.mkdir_p("/p")
    await ws.write_as(WriteCtx.actor(owner), "/p/f", b"x\n")
    r = await ws.create_human("reader")
    await ws.grant(r, "/", "read")
    await ws.grant(r, "/p", "none")
    await ws.set_acl_enforce_reads(True)
    before = (raw(db, "SELECT count(*) FROM edit_op"), events(db), await ws.ls("/p"),
              await ws.list_grants())
    with pytest.raises(PermissionError) as e:
        await getattr(ws, method)(WriteCtx.actor(r), *args)
    assert str(e.value) == denied(r, op, path)
    assert before == (raw(db, "SELECT count(*) FROM edit_op"), events(db), await ws.ls("/p"),
                      await ws.list_grants())
    with pytest.raises(FileNotFoundError, match="^not found: actor 4242$"):
        await getattr(ws, method)(WriteCtx.actor(4242), *args)


async def test_restore_checks_write_at_the_path(ws, db):
    r = await ws.create_human("reader")
    await ws.set_trash_retention(60)
    await ws.write("/f", b"x")
    await ws.remove_trashing("/f")
    [entry] = await ws.list_trash()
    await ws.grant(r, "/", "read")
    with pytest.raises(PermissionError) as e:
        await ws.restore_trash(entry["id"], WriteCtx.actor(r))
    assert str(e.value) == denied(r, "write a file", "/f", "read")
    assert len(await ws.list_trash()) == 1
    with pytest.raises(FileNotFoundError):
        await ws.stat("/f")


async def test_checked_reads_pass_while_reads_are_not_enforced(ws):
    a = await ws.create_human("ada")
    await ws.grant(a, "/", "none")
    ctx = WriteCtx.actor(a)
    await ws.write("/f", b"abc")
    assert await ws.read_as(ctx, "/f") == b"abc"
    assert await ws.read_range_as(ctx, "/f", 1, 2 ** 64 - 1) == b"bc"
    assert await ws.stat_as(ctx, "/f") == await ws.stat("/f")
    assert await ws.ls_as(ctx, "/") == await ws.ls("/")
    with pytest.raises(FileNotFoundError):
        await ws.read_as(ctx, "/missing")


async def test_ls_as_drops_what_the_actor_may_not_read(ws):
    a = await ws.create_human("ada")
    for name in ("open", "private"):
        await ws.write(f"/{name}", b"x")
    await ws.grant(a, "/", "read")
    await ws.grant(a, "/private", "none")
    await ws.set_acl_enforce_reads(True)
    assert [e["name"] for e in await ws.ls_as(WriteCtx.actor(a), "/")] == ["open"]


# ---- Attributed tree methods and trash restore ---------------------------------------------------


async def test_attributed_tree_methods_log_and_emit(ws, db, tmp_path):
    a = await ws.create_human("ada")
    s = await ws.create_session(a)
    ctx = WriteCtx.session(a, s)
    src = tmp_path / "big"
    src.write_bytes(b"streamed\n")
    await ws.mkdir_as(ctx, "/d")
    await ws.write_path_as(ctx, "/d/f", str(src))
    await ws.rename_as(ctx, from_="/d/f", to="/d/g")
    await ws.symlink_as(ctx, "/d/g", "/d/l")
    assert await ws.readlink_as(ctx, "/d/l") == "/d/g"
    ops = await ws.edit_ops(a, s)
    assert [(op["op"], op["path"]) for op in ops] == [
        ("mkdir", "/d"), ("write", "/d/f"), ("rename", "/d/g"), ("symlink", "/d/l")]
    assert ops[2]["pre_hash"] == ops[2]["post_hash"] == ops[1]["post_hash"]
    assert [(k, p, d) for k, p, d, _, _ in events(db)] == [
        ("mkdir", "/d", None), ("write", "/d/f", None), ("rename", "/d/f", "/d/g"),
        ("symlink", "/d/l", "/d/g")]
    assert {(actor, session) for *_, actor, session in events(db)} == {(a, s)}
    assert [(r["actor"]["id"], r["session"], r["byte_end"]) for r in await ws.blame("/d/g")] == [
        (a, s, 9)]


async def test_restore_trash_to_a_free_and_to_an_occupied_path(ws, db):
    a = await ws.create_human("ada")
    await ws.set_trash_retention(3600)
    await ws.mkdir_p("/d")
    await ws.write("/d/f", b"body")
    await ws.chmod("/d/f", 0o600)
    await ws.remove_trashing("/d/f")
    [entry] = await ws.list_trash()

    await ws.write("/d/f", b"someone else's")
    with pytest.raises(FileExistsError) as e:
        await ws.restore_trash(entry["id"], WriteCtx.actor(a))
    assert str(e.value) == "already exists: /d/f already exists; restoring would overwrite it"
    assert await ws.read("/d/f") == b"someone else's"
    assert len(await ws.list_trash()) == 1

    await ws.remove("/d/f")
    assert await ws.restore_trash(id=entry["id"], ctx=WriteCtx.actor(a)) == "/d/f"
    assert await ws.read("/d/f") == b"body"
    assert (await ws.stat("/d/f"))["mode"] == 0o100600
    assert [r["actor"]["id"] for r in await ws.blame("/d/f")] == [a]
    assert await ws.list_trash() == []
    with pytest.raises(FileNotFoundError, match=f"trash entry #{entry['id']}"):
        await ws.restore_trash(entry["id"], WriteCtx.actor(a))


@pytest.mark.parametrize("method, signature", [
    ("write_as", "($self, ctx, path, data)"),
    ("write_as_blamed", "($self, ctx, path, data, spans)"),
    ("blame_as", "($self, ctx, path)"),
    ("edit_ops", "($self, actor_id, session_id=None)"),
    ("revert_session_as", "($self, ctx, actor_id, session_id, path_prefix=None)"),
    ("grant", "($self, actor_id, path_prefix, perms, granted_by=None)"),
    ("grant_as", "($self, ctx, actor_id, path_prefix, perms)"),
    ("revoke", "($self, actor_id, path_prefix, revoked_by=None)"),
    ("list_grants", "($self, actor_id=None)"),
    ("effective_perms", "($self, actor_id, path)"),
    ("restore_trash", "($self, id, ctx)"),
    ("read_range_as", "($self, ctx, path, off, len)"),
    ("rename_as", "($self, ctx, from_, to)"),
    ("write_path_as", "($self, ctx, path, src_path)"),
])
def test_signatures(method, signature):
    assert getattr(Workspace, method).__text_signature__ == signature
