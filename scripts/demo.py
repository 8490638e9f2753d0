#!/usr/bin/env python3
"""A short tour of vantrel's main job: a human and an agent share one local workspace. The agent
may only propose, so its edits wait in the review queue until the human accepts them; the work is
committed, a branch is made and merged back (a fast-forward), blame tells who wrote each line of
the merged file, and the change feed lists what happened. Run it through scripts/demo, which builds
the module first, or with PYTHONPATH pointing at a build's python/ folder."""

import asyncio
import pathlib
import tempfile

from vantrel import Workspace, WriteCtx


async def main(root: pathlib.Path) -> None:
    db, cas = root / "workspace.db", root / "content"
    ws = await Workspace.open_local(str(db), str(cas))
    print(f"opened a local workspace: metadata {db.name}, content {cas.name}/")

    # Two actors: a human who writes directly and an agent whose edits go to review.
    ann = await ws.create_human("Ann")
    bot = await ws.create_agent("helper", "demo-model", controller=ann)
    await ws.set_write_policy(bot, "propose")
    human, agent = WriteCtx.actor(ann), WriteCtx.session(bot, await ws.create_session(bot, "demo"))
    print(f"actors: Ann (#{ann}, writes directly), helper (#{bot}, agent, proposes)")

    await ws.write_as(human, "/notes.md", b"# Plan\n\n- draft the outline\n- ask for review\n")
    print("Ann wrote /notes.md")

    outcome = await ws.write_or_propose(
        agent, "/notes.md",
        b"# Plan\n\n- draft the outline\n- collect the references\n- ask for review\n",
        "add a step for references")
    sid = outcome.suggestion_id
    print(f"the agent's edit was {'written' if outcome.wrote else 'queued'}: suggestion #{sid}")
    print("  pending:", [(s["id"], s["path"], s["summary"]) for s in await ws.list_suggestions("pending")])
    print("  what Ann reviews:")
    for line in (await ws.suggestion_diff(sid)).splitlines():
        print("    " + line)
    await ws.accept_suggestion(sid, human)
    print(f"Ann accepted #{sid}; /notes.md now has", (await ws.stat("/notes.md"))["size"], "bytes")

    first = await ws.commit_as(human, "Ann", "plan with references")
    print("committed", first[:12], "on", await ws.current_branch())

    await ws.create_branch("outline")
    await ws.checkout("outline")
    body = await ws.read("/notes.md")
    for path, data in [("/outline.md", b"1. Why\n2. How\n"), ("/notes.md", body + b"- see outline.md\n")]:
        proposed = await ws.write_or_propose(agent, path, data, f"outline: {path}")
        await ws.accept_suggestion(proposed.suggestion_id, human)
    await ws.commit_as(human, "Ann", "outline")
    print("on branch outline Ann accepted the agent's /outline.md and its line in /notes.md, "
          "then committed")

    await ws.checkout("main")
    merged = await ws.merge_branch("outline", "Ann", "merge outline")
    print(f"merged outline into main: {merged['outcome']}, now at {merged['commit'][:12]}")
    print("log:", [c["message"] for c in await ws.log()])

    print("blame of /notes.md, line by line:")
    lines = (await ws.read("/notes.md")).decode().splitlines()
    for span in await ws.blame("/notes.md"):
        for n in range(span["line_start"], span["line_end"] + 1):
            print(f"  {span['actor']['display_name']:<7}| {lines[n - 1]}")

    print("change feed:")
    for e in await ws.watch(0):
        who = f"actor {e['actor_id']}" if e["actor_id"] is not None else "no actor"
        detail = f" ({e['detail']})" if e["detail"] else ""
        print(f"  #{e['seq']:<2} {e['kind']:<8} {e['path']:<12} {who}{detail} on {e['branch']}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="vantrel-demo-") as tmp:
        asyncio.run(main(pathlib.Path(tmp)))
