#!/usr/bin/env python3
"""A short tour of vantrel: opens a local workspace in a temporary directory, writes, reads,
lists and stats files, and prints what it did. Run it through scripts/demo, which builds the
module first, or with PYTHONPATH pointing at a build's python/ folder."""

import asyncio
import pathlib
import sqlite3
import tempfile

from vantrel import Workspace


async def main(root: pathlib.Path) -> None:
    db, cas = root / "workspace.db", root / "content"
    ws = await Workspace.open_local(str(db), str(cas))
    print(f"opened a local workspace: metadata {db.name}, content {cas.name}/")
    print("  ready:", await ws.ready())

    files = {
        "/README.md": b"# Shared notes\n\nWritten by the vantrel demo.\n",
        "/plan.txt": b"1. write\n2. read\n3. list\n",
        "/empty": b"",
    }
    for path, body in files.items():
        await ws.write(path, body)
        print(f"wrote {path} ({len(body)} bytes)")

    # Independent calls run concurrently on one handle.
    bodies = await asyncio.gather(*(ws.read(p) for p in files))
    for path, body in zip(files, bodies):
        assert body == files[path]
        print(f"read {path}: {body!r}")
    print("read_range /plan.txt [3, 8):", await ws.read_range("/plan.txt", 3, 5))

    print("ls /:")
    for entry in await ws.ls("/"):
        st = await ws.stat("/" + entry["name"])
        content = st["content"][:12] + "…" if st["content"] else None
        print(f"  {entry['name']:<10} ino {entry['ino']:<3} {entry['kind']:<5} "
              f"{st['size']:>3} bytes  mode {st['mode']:o}  content {content}")

    await ws.write("/plan.txt", b"1. write\n2. read\n3. list\n4. done\n")
    print("rewrote /plan.txt; now", (await ws.stat("/plan.txt"))["size"], "bytes")

    try:
        await ws.read("/missing.txt")
    except FileNotFoundError as e:
        print("reading /missing.txt raised FileNotFoundError:", e)

    team = await ws.workspace("team")
    await team.write("/only-in-team", b"separate tree, shared content store")
    print("workspaces of the store:", await ws.workspaces())
    print("  ls / in 'team':", [e["name"] for e in await team.ls("/")])

    with sqlite3.connect(db) as c:
        feed = c.execute("SELECT seq, kind, path, branch FROM fs_event ORDER BY seq").fetchall()
    print("change feed:")
    for seq, kind, path, branch in feed:
        print(f"  #{seq} {kind} {path} on {branch}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="vantrel-demo-") as tmp:
        asyncio.run(main(pathlib.Path(tmp)))
