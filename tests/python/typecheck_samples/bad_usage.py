"""Misuse that the stub must reject; each line marked `error` is reported by mypy."""

from vantrel import CacheConfig, GcsConfig, S3Config, Scope, Workspace, WriteCtx, content_hash

content_hash("text")  # error
WriteCtx.actor("5")  # error
S3Config("bucket")  # error
CacheConfig("/c", max_bytes="big")  # error
Scope.at("/t").contains(1)  # error
x: int = Scope.whole().root  # error
S3Config("b", "r", allow_http=None)  # error
Workspace.open_local("/db")  # error
Workspace.open_object_memory(b"/db")  # error
Workspace.open_s3("/db", GcsConfig("b"))  # error
Workspace.open_gcs_cached("/db", GcsConfig("b"), "/cache")  # error


async def misuse(ws: Workspace) -> None:
    await ws.write("/f", "text")  # error
    n: int = await ws.read("/f")  # error
    await ws.read_range("/f", "0", 1)  # error
    (await ws.stat("/f"))["sizes"]  # error


async def identity_misuse(ws: Workspace) -> None:
    await ws.set_acl_default_deny_as(1, True)  # error
    k: str = (await ws.list_actors())[0]["id"]  # error


async def push_misuse(ws: Workspace) -> None:
    await ws.subscribe(branch=1)  # error
    b: str = (await (await ws.subscribe()).recv())[0]["branch"]  # error
    await ws.coedit_publish("/a.md", "w1", "frame")  # error
    d: str = (await ws.coedit_replay("/a.md"))[0].delta  # error
