"""A worker started again under its old name is handed back the notes its first life published;
a client that joined it before they came ends with what the worker holds."""

import pytest

from test_coedit_relay_lost_repairs import Relay, checkpoint
from vantrel import Workspace


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
@pytest.mark.parametrize("landed", [False, True], ids=["typed", "landed, then deleted"])
async def test_a_client_joining_a_worker_started_again_gets_what_its_first_life_published(
        node, pg, tmp_path, landed, tree):
    r = await Relay.open(node, pg, tmp_path, tree, workers=2)
    await r.join("a", 1111, 0, "A")
    await r.join("b", 2222, 1, "B")
    await r.edit("b", 2, "bb")
    await r.send("b")
    if landed:
        # What B typed landed; what is left in the relay is a deletion only.
        await checkpoint(r, 1)
        await r.edit("b", 2, 1)
        await r.send("b")
    # Worker 1 dies, and B with it; it opens again from what landed under its old name, and
    # client c joins it before it takes the relay.
    del r.clients["b"]
    r.hs[1] = await Workspace.open_pg(r.pg, str(tmp_path / "cas"))
    r.subs[1] = await r.hs[1].coedit_subscribe()
    r.docs[1] = await (r.hs[1].open_coedit_tree(r.host, r.path, "content") if tree
                       else r.hs[1].open_coedit(r.host, r.path))
    r.seen[1] = 0
    await r.join("c", 3333, 1, "C")
    for _ in range(3):
        await r.settle()
    states = [await r.state(w) for w in range(2)]
    assert states[0] == states[1]
    assert [r.text("a"), r.text("c")] == [states[0][0], states[1][0]]
