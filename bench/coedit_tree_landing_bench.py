#!/usr/bin/env python3
"""A live tree room beside the review of tree proposals on a large element tree.

    python3 bench/coedit_tree_landing_bench.py [--paragraphs 5000] [--rounds 9]

Seeds a tree of --paragraphs paragraphs in a fresh SQLite workspace and keeps a live room open on
it. Each round an agent loads the tree to propose, appends a paragraph and proposes it; a reviewer
previews it, merges it and accepts it; then the room, behind that landing, persists (taking the
landing in) and checkpoints. Printed: the median, smallest and largest time of the preview, the
acceptance (the merge is not counted), the room's persist and its checkpoint.
"""

import argparse
import asyncio
import json
import statistics
import tempfile
import time
from pathlib import Path


async def run(paragraphs, rounds):
    from vantrel import Workspace, WriteCtx

    with tempfile.TemporaryDirectory() as tmp:
        ws = await Workspace.open_local(str(Path(tmp) / "meta.db"), str(Path(tmp) / "cas"))
        ada = await ws.create_human("ada")
        rev = await ws.create_human("rev")
        bot = await ws.create_agent("bot", "m")
        host, agent, reviewer = WriteCtx.actor(ada), WriteCtx.actor(bot), WriteCtx.actor(rev)
        texts = [f"paragraph {i} of the shared document" for i in range(paragraphs)]

        def body_of(items):
            return "".join(f"<p>{t}</p>" for t in items).encode()

        await ws.write_as(host, "/t.xml", body_of(texts))
        room = await ws.open_coedit_tree(host, "/t.xml")
        for t in texts:
            await room.append_text(host, "p", t)
        await ws.checkpoint_coedit_tree(host, "/t.xml", room, body_of(texts), [])

        times = {"preview": [], "accept": [], "persist": [], "checkpoint": []}
        for r in range(rounds):
            mine = await ws.load_coedit_tree_to_propose(agent, "/t.xml")
            added = f"proposed paragraph {r}"
            await mine.append_text(agent, "p", added)
            sid = await ws.suggest_coedit_tree(agent, "/t.xml", mine)
            start = time.perf_counter()
            await ws.suggestion_content(sid)
            times["preview"].append(time.perf_counter() - start)
            merged = await ws.merge_coedit_tree_suggestion(sid)
            texts.append(added)
            start = time.perf_counter()
            await ws.accept_coedit_tree_suggestion(reviewer, sid, merged, body_of(texts), [])
            times["accept"].append(time.perf_counter() - start)
            start = time.perf_counter()
            await ws.persist_coedit_tree("/t.xml", room)
            times["persist"].append(time.perf_counter() - start)
            start = time.perf_counter()
            await ws.checkpoint_coedit_tree(host, "/t.xml", room, body_of(texts), [])
            times["checkpoint"].append(time.perf_counter() - start)
        assert await room.plain_text() == "".join(texts)

        def ms(values):
            return {
                "median": round(statistics.median(values) * 1000, 1),
                "min": round(min(values) * 1000, 1),
                "max": round(max(values) * 1000, 1),
            }

        return {"paragraphs": paragraphs, "rounds": rounds, **{k: ms(v) for k, v in times.items()}}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--paragraphs", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    print(json.dumps(asyncio.run(run(args.paragraphs, args.rounds)), indent=2))


if __name__ == "__main__":
    main()
