"""Well-typed use of the module's API: mypy --strict must accept it."""

import vantrel
from vantrel import CacheConfig, GcsConfig, S3Config, Scope, WriteCtx


def attribute(ctx: WriteCtx) -> tuple[int, int | None]:
    return ctx.actor_id, ctx.session_id


def confine(scope: Scope, path: str | None) -> str | None:
    if not scope.contains(path) or path is None:
        return None
    scope.require(path)
    return scope.resolve(path)


def settings() -> list[object]:
    return [
        S3Config("bucket", "region", endpoint="http://127.0.0.1:9000", allow_http=True),
        GcsConfig("bucket", prefix="p"),
        CacheConfig("/tmp/cache", max_bytes=1 << 30),
    ]


def hashes() -> list[str]:
    return [vantrel.content_hash(b"abc"), vantrel.content_hash([1, 2, 3])]


def outcome_text(o: vantrel.WriteOutcome) -> str:
    return "wrote" if o.wrote else f"suggestion {o.suggestion_id}"


def catch() -> None:
    try:
        attribute(WriteCtx.session(1, 2))
        confine(Scope.at("/t"), "/t/x")
        confine(Scope.whole(), None)
    except vantrel.ConflictError as e:
        raise vantrel.VantrelError(str(e)) from e
    if vantrel.fuse_mountable():
        print(settings(), hashes())


async def files(db: str, cas: str) -> list[str]:
    ws = await vantrel.Workspace.open_local(db, cas)
    await ws.write("/a.txt", b"text")
    body: bytes = await ws.read_range("/a.txt", 0, 2) + await ws.read("/a.txt")
    size: int = (await ws.stat("/a.txt"))["size"]
    digest: str | None = (await ws.stat("/a.txt"))["content"]
    sibling = await ws.workspace("other")
    ready: bool = (await sibling.ready())["ready"]
    moved: bool = (await ws.migrate())["migrated"]
    await ws.flush()
    print(body, size, digest, ready, moved, await ws.schema_version())
    return [e["name"] for e in await ws.ls("/")] + await ws.workspaces()


async def remote(db: str, idx: str) -> vantrel.Workspace:
    s3 = vantrel.S3Config("b", "r", endpoint="http://127.0.0.1:9", allow_http=True)
    gcs = vantrel.GcsConfig("b", prefix="p")
    cache = vantrel.CacheConfig("/cache", max_bytes=1 << 30)
    await vantrel.Workspace.open_s3_packed(db, s3, idx)
    await vantrel.Workspace.open_gcs_cached(db, gcs, cache)
    await vantrel.Workspace.open_local_encrypted(db, idx, "passphrase")
    return await vantrel.Workspace.open_s3_encrypted(db, s3, "passphrase")


async def identities(ws: vantrel.Workspace) -> str | None:
    a: int = await ws.find_or_create_human("sub", "Ada")
    await ws.set_write_policy(a, "propose")
    await ws.ensure_may_write_at(WriteCtx.actor(a), "write files", "/x")
    deny: bool = await ws.acl_default_deny()
    actor = await ws.actor(a)
    print(deny, await ws.create_session(a, client=None))
    return None if actor is None else actor["display_name"]


async def push(ws: vantrel.Workspace) -> list[int]:
    sub = await ws.subscribe(after_seq=3, branch="main")
    seqs = [e["seq"] for e in await sub.recv()]
    relay = await ws.coedit_subscribe()
    await ws.coedit_publish("/a.md", "w1", bytearray(b"frame"))
    notes = await relay.recv() + await ws.coedit_replay("/a.md")
    return seqs + [n.seq for n in notes if n.origin != "w1" and len(n.delta) > 0]
