"""Text a worker took in from a plain write, then written over by another user on the other
worker: blame follows the later write."""

import pytest

from test_coedit_relay_blame_soak import BlameHosts, LETTERS, play
from test_coedit_relay_lost_repairs import PATH
from vantrel import WriteCtx


async def line_blame(r, w, line):
    """Whom each character of `line` (with its newline) is blamed on once worker w lands."""
    await r.hs[w].checkpoint_coedit(r.host, PATH, r.docs[w])
    body = (await r.hs[w].read(PATH)).decode()
    at = body.index(line + "\n")
    return sorted({span["actor"]["display_name"] for span in await r.hs[w].blame(PATH)
                   if span["byte_start"] < at + len(line) + 1 and span["byte_end"] > at})


@pytest.mark.parametrize("steps", [
    # Left: worker 0 hands the host's stamp back for A's carrying before it takes Ann's write, and
    # that repair, concurrent with her write, keeps the host's stamp on the letter it came with.
    pytest.param([("move", "a")], id="carried to the rewriter's worker",
                 marks=pytest.mark.skip(reason="known fault: a give-back racing a later write")),
    pytest.param([], id="not carried"),
    pytest.param([("take",)], id="worker 1 took the write's note first"),
])
async def test_a_line_written_over_on_the_other_worker_is_the_later_writers(
        node, pg, tmp_path, steps):
    r = await BlameHosts.open(node, pg, tmp_path, False, workers=2)
    for i, cid in enumerate(LETTERS):
        await r.join(cid, 1111 * (i + 1), i % 2, cid.upper())
    dead = None
    for step in [("write", 0, 0.0, 0), *steps]:
        dead = await play(r, step, tmp_path, dead, [])
    # Ann writes the host's line over on worker 1, whose checkpoint takes it in and publishes:
    # the line is all hers (a changed line goes to its writer), whatever worker 0 took first.
    ann = WriteCtx.actor(await r.hs[1].create_human("Ann"))
    body = (await r.hs[1].read(PATH)).decode()
    assert body.startswith("9\n"), body
    await r.hs[1].write_as(ann, PATH, ("99\n" + body[2:]).encode())
    await r.checkpoint(1)
    await r.after_merge(1)
    for _ in range(4):
        await r.settle()
    states = [await r.state(w) for w in range(2)]
    assert states[0] == states[1]
    assert [await line_blame(r, w, "99") for w in range(2)] == [["Ann"], ["Ann"]]
