"""Actors and sessions, write policies, the attribution requirement, and the access-control
switches and checks of Workspace."""


import pytest

from conftest import open_ws, sql
from vantrel import VantrelError, Workspace, WriteCtx

ACTOR_KEYS = ["id", "kind", "display_name", "auth_subject", "agent_model", "agent_vendor",
              "controller_actor_id", "created_at"]
HINT = "; this actor is propose-only here \u2014 submit a suggestion for review instead"


def raw(db, query, *args):
    return sql(db, query, *args)


def config(db, key, workspace=1):
    rows = raw(db, "SELECT value FROM config WHERE workspace_id = ? AND key = ?", workspace, key)
    return rows[0][0] if rows else None


def grant(db, actor, prefix, perms, workspace=1):
    """A grant stored behind the engine's back, then the counter moved as a grant change does."""
    raw(db, "INSERT INTO acl(workspace_id, actor_id, path_prefix, perms, granted_at) "
            "VALUES (?, ?, ?, ?, 0) ON CONFLICT (workspace_id, actor_id, path_prefix) "
            "DO UPDATE SET perms = excluded.perms, granted_at = excluded.granted_at",
        workspace, actor, prefix, perms)
    gen = int(config(db, "acl.generation", workspace) or 0)
    raw(db, "INSERT INTO config(workspace_id, key, value) VALUES (?, 'acl.generation', ?) "
            "ON CONFLICT (workspace_id, key) DO UPDATE SET value = excluded.value",
        workspace, str(gen + 1))


# ---- Actors and sessions -------------------------------------------------------------------


async def test_actor_registry(ws):
    assert await ws.list_actors() == []
    a = await ws.create_human("Ada")
    b = await ws.create_human("Bob", auth_subject="u-bob")
    bot = await ws.create_agent("bot", "model-x", controller=9999)  # controller unchecked
    assert a < b < bot
    ada = await ws.actor(a)
    assert list(ada) == ACTOR_KEYS
    assert ada["kind"] == "human" and ada["display_name"] == "Ada"
    assert ada["auth_subject"] is ada["agent_model"] is ada["controller_actor_id"] is None
    agent = await ws.actor(bot)
    assert (agent["kind"], agent["agent_model"], agent["controller_actor_id"]) == ("agent", "model-x", 9999)
    assert agent["auth_subject"] is None and agent["agent_vendor"] is None
    assert await ws.actor(12345) is None
    assert await ws.actor_by_subject("u-bob") == await ws.actor(b)
    assert await ws.actor_by_subject("nobody") is None
    assert [x["id"] for x in await ws.list_actors()] == [a, b, bot]

    # Subjects are unique; actors without one are not.
    await ws.create_human("Ada")
    with pytest.raises(VantrelError):
        await ws.create_human("Bob again", auth_subject="u-bob")
    await ws.create_human("empty", auth_subject="")
    with pytest.raises(VantrelError):
        await ws.create_human("empty again", auth_subject="")
    assert len(await ws.list_actors()) == 5


async def test_find_or_create(ws):
    h = await ws.find_or_create_human("sub-1", "First")
    assert await ws.find_or_create_human("sub-1", "Second name ignored") == h
    assert (await ws.actor(h))["display_name"] == "First"
    assert await ws.find_or_create_agent("sub-1", "agent", "m") == h  # the human stays a human
    assert (await ws.actor(h))["kind"] == "human"
    assert await ws.find_or_create_human("SUB-1", "Other") != h
    g = await ws.find_or_create_agent("agent-1", "Agent", "m", controller=h)
    assert (await ws.actor_by_subject("agent-1"))["controller_actor_id"] == h
    assert await ws.find_or_create_agent("agent-1", "x", "y") == g


async def test_registry_is_shared_by_the_workspaces_of_a_store(ws):
    other = await ws.workspace("other")
    a = await other.create_human("from other")
    assert [x["id"] for x in await ws.list_actors()] == [a]


async def test_sessions(ws, db):
    a = await ws.create_human("a")
    s1 = await ws.create_session(a, client="editor 1.0")
    s2 = await ws.create_session(777)  # actor unchecked
    assert s1 < s2
    rows = raw(db, "SELECT id, actor_id, client, started_at > 0, ended_at FROM session ORDER BY id")
    assert rows == [(s1, a, "editor 1.0", 1, None), (s2, 777, None, 1, None)]


@pytest.mark.parametrize("call, arg", [
    (lambda ws: ws.create_agent("bot", "m", controller="1"), "controller"),
    (lambda ws: ws.create_human(1), "name"),
    (lambda ws: ws.create_session("1"), "actor_id"),
    (lambda ws: ws.set_require_attribution(1), "required"),
    (lambda ws: ws.set_acl_default_deny(1), "deny"),
    (lambda ws: ws.ensure_may_write_at(1, "op", "/x"), "ctx"),
    (lambda ws: ws.ensure_may_write_workspace(WriteCtx.actor(1), None), "op"),
])
async def test_argument_errors_name_the_argument(ws, db, call, arg):
    with pytest.raises(TypeError) as e:
        call(ws)
    assert any(arg in note for note in getattr(e.value, "__notes__", [])) or arg in str(e.value)
    assert raw(db, "SELECT count(*) FROM actor") == [(0,)]


# ---- Write policies and attribution --------------------------------------------------------


async def test_write_policy(ws, db):
    a = await ws.create_human("a")
    ctx = WriteCtx.actor(a)
    assert await ws.ensure_may_write(ctx, "register actors") is None
    assert await ws.ensure_may_write(WriteCtx.actor(4321), "x") is None  # unknown: direct
    await ws.set_write_policy(a, "propose")
    grant(db, a, "", 7)  # a grant does not count for this gate
    with pytest.raises(PermissionError) as e:
        await ws.ensure_may_write(ctx, "register actors")
    assert str(e.value) == (f"denied: actor {a} is propose-only and may not register actors "
                            "directly; submit a suggestion for review instead")
    await ws.set_write_policy(a, "direct")
    assert await ws.ensure_may_write(ctx, "register actors") is None

    gen = config(db, "acl.generation")
    await ws.set_write_policy(a, "direct")  # unchanged policy still moves the counter
    assert int(config(db, "acl.generation")) == int(gen) + 1
    for bad in ["Direct", "direct ", "", "PROPOSE"]:
        pending = ws.set_write_policy(a, bad)  # the awaitable exists; awaiting it refuses
        with pytest.raises(ValueError) as e:
            await pending
        assert f'"{bad}"' in str(e.value)
    with pytest.raises(FileNotFoundError) as e:
        await ws.set_write_policy(999, "propose")
    assert str(e.value) == "not found: actor #999"
    assert int(config(db, "acl.generation")) == int(gen) + 1
    assert raw(db, "SELECT write_policy FROM actor") == [(0,)]


async def test_policy_change_reaches_cached_handles_of_every_workspace(ws, db):
    a = await ws.create_human("a")
    other = await ws.workspace("other")
    ctx = WriteCtx.actor(a)
    await ws.ensure_may_write_at(ctx, "write", "/x")
    await other.ensure_may_write_at(ctx, "write", "/x")  # both caches warm
    await ws.set_write_policy(a, "propose")
    for h in (ws, other):
        with pytest.raises(PermissionError) as e:
            await h.ensure_may_write_at(ctx, "write", "/x")
        assert str(e.value).endswith("(effective permissions: read+propose)" + HINT)


async def test_set_write_policy_as(ws, db):
    admin = await ws.create_human("admin")
    p = await ws.create_human("p")
    await ws.set_write_policy(p, "propose")
    await ws.set_write_policy_as(WriteCtx.actor(admin), p, "direct")
    assert raw(db, "SELECT write_policy FROM actor WHERE id = ?", p) == [(0,)]
    await ws.set_write_policy(p, "propose")
    gen = config(db, "acl.generation")
    with pytest.raises(PermissionError) as e:
        await ws.set_write_policy_as(WriteCtx.actor(p), admin, "propose")
    assert str(e.value) == (f"denied: actor {p} may not set a write policy (it affects the whole "
                            f"workspace) at / (effective permissions: read+propose){HINT}")
    assert config(db, "acl.generation") == gen
    assert raw(db, "SELECT write_policy FROM actor WHERE id = ?", admin) == [(0,)]
    with pytest.raises(ValueError):
        await ws.set_write_policy_as(WriteCtx.actor(p), admin, "Propose")
    with pytest.raises(FileNotFoundError) as e:  # an unregistered context actor
        await ws.set_write_policy_as(WriteCtx.actor(5555), admin, "propose")
    assert str(e.value) == "not found: actor 5555"


async def test_attribution_requirement(ws, db):
    assert await ws.require_attribution() is False
    assert await ws.ensure_attributed("write") is None
    await ws.set_require_attribution(True)
    assert await ws.require_attribution() is True
    with pytest.raises(PermissionError) as e:
        await ws.ensure_attributed("write")
    assert str(e.value) == ("denied: write requires an actor: this workspace has "
                            "write.require_attribution set, so every mutation must record who "
                            "made it")
    await ws.write("/f", b"unattributed writes still land")
    await ws.set_require_attribution(False)
    assert config(db, "write.require_attribution") == "0"
    assert await ws.require_attribution() is False
    raw(db, "UPDATE config SET value = 'true' WHERE key = 'write.require_attribution'")
    assert await ws.require_attribution() is False
    assert config(db, "acl.generation") is None


# ---- Access-control switches and checks ----------------------------------------------------


async def test_switches(ws, db):
    assert await ws.acl_default_deny() is False
    assert await ws.acl_enforce_reads() is False
    await ws.set_acl_default_deny(True)
    await ws.set_acl_enforce_reads(True)
    assert (await ws.acl_default_deny(), await ws.acl_enforce_reads()) == (True, True)
    assert (config(db, "acl.default_deny"), config(db, "acl.enforce_reads")) == ("1", "1")
    assert config(db, "acl.generation") == "2"
    await ws.set_acl_default_deny(False)
    assert await ws.acl_default_deny() is False
    other = await ws.workspace("other")
    assert await other.acl_enforce_reads() is False  # per workspace
    raw(db, "UPDATE config SET value = 'yes' WHERE workspace_id = 1 AND key = 'acl.enforce_reads'")
    grant(db, 0, "/unrelated", 1)  # moves the counter so the handle rereads
    assert await ws.acl_enforce_reads() is False


async def test_checked_switch_setters(ws, db):
    admin = await ws.create_human("admin")
    reader = await ws.create_human("reader")
    grant(db, reader, "", 1)
    await ws.set_acl_default_deny_as(WriteCtx.actor(admin), True)
    assert await ws.acl_default_deny() is True
    gen = config(db, "acl.generation")
    for call, phrase in [(ws.set_acl_enforce_reads_as, "change read enforcement"),
                         (ws.set_acl_default_deny_as, "change the ACL default")]:
        with pytest.raises(PermissionError) as e:
            await call(WriteCtx.actor(reader), False)
        assert str(e.value) == (f"denied: actor {reader} may not {phrase} (it affects the whole "
                                "workspace) at / (effective permissions: read)")
    assert config(db, "acl.generation") == gen
    assert (await ws.acl_default_deny(), await ws.acl_enforce_reads()) == (True, False)
    with pytest.raises(FileNotFoundError):
        await ws.set_acl_enforce_reads_as(WriteCtx.actor(424242), True)


async def test_checks(ws, db):
    direct = await ws.create_human("direct")
    proposer = await ws.create_human("proposer")
    await ws.set_write_policy(proposer, "propose")
    grant(db, direct, "/secret", 0)
    await ws.write("/exists", b"x")
    d, p = WriteCtx.actor(direct), WriteCtx.actor(proposer)

    # Reads: a no-op until enforcement is on, for any actor and path.
    for path in ["/secret/x", "/missing", "//secret"]:
        assert await ws.ensure_may_read_at(d, "read", path) is None
    await ws.set_acl_enforce_reads(True)
    with pytest.raises(PermissionError) as e:
        await ws.ensure_may_read_at(d, "read", "//secret/x")
    assert str(e.value) == f"denied: actor {direct} may not read at //secret/x (effective permissions: none)"
    assert await ws.ensure_may_read_at(d, "read", "/elsewhere") is None

    # Writes: the same refusal for an existing and a missing path; unnormalised paths are caught.
    msgs = []
    for path in ["/exists", "/missing"]:
        with pytest.raises(PermissionError) as e:
            await ws.ensure_may_write_at(p, "write files", path)
        msgs.append(str(e.value).replace(path, "<p>"))
    assert msgs[0] == msgs[1] == (f"denied: actor {proposer} may not write files at <p> "
                                  f"(effective permissions: read+propose){HINT}")
    for path in ["//secret/x", "/secret/", "/secret//x/"]:
        with pytest.raises(PermissionError):
            await ws.ensure_may_write_at(d, "write files", path)
    with pytest.raises(ValueError):
        await ws.ensure_may_write_at(d, "write files", "/a/../secret/x")
    assert await ws.ensure_may_write_at(d, "write files", "/open") is None

    # The whole workspace: the policy decides without grants, deny-by-default stops both.
    assert await ws.ensure_may_write_workspace(d, "dump") is None
    with pytest.raises(PermissionError) as e:
        await ws.ensure_may_write_workspace(p, "dump")
    assert "may not dump (it affects the whole workspace) at / " in str(e.value)
    await ws.set_acl_default_deny(True)
    for ctx in (d, p):
        with pytest.raises(PermissionError):
            await ws.ensure_may_write_workspace(ctx, "dump")


async def test_revoke_reaches_a_warm_handle_of_another_process(ws, db, tmp_path):
    a = await ws.create_human("a")
    grant(db, a, "", 1)
    grant(db, a, "/d", 3)
    second = await open_ws(db, tmp_path / "cas")
    ctx = WriteCtx.actor(a)
    await second.ensure_may_write_at(ctx, "write", "/d/x")
    await second.ensure_may_write_at(ctx, "write", "/d/x")
    raw(db, "DELETE FROM acl WHERE path_prefix = '/d'")
    grant(db, a, "/other", 1)  # any change moves the counter
    with pytest.raises(PermissionError):
        await second.ensure_may_write_at(ctx, "write", "/d/x")


def test_help_texts():
    assert Workspace.create_human.__doc__ == "Register a human actor; returns its id."
    assert Workspace.create_human.__text_signature__ == "($self, name, auth_subject=None)"
    assert Workspace.set_write_policy.__doc__.endswith(
        'Set an actor\'s write policy: `"direct"` (writes land) or `"propose"` (writes are routed '
        "through the suggestion queue for review by a different actor). A bounded, actor-agnostic "
        'trust gate; the default is `"direct"`.')
    assert "\n\nEvery attributed method above applies this itself" in Workspace.ensure_may_write.__doc__
    assert Workspace.set_acl_enforce_reads_as.__text_signature__ == "($self, ctx, on)"
