"""Co-edited documents across branches, over each metadata store: a document opened before a merge
(or a branch's first checkpoint) meets the states opened or landed after it with every line once
and every keystroke kept."""

import collections
import re

import pytest

from conftest import a_run, deleted_range, update_message
from vantrel import ConflictError, WriteCtx

PATH = "/a.md"
LINE = re.compile(r"[A-Z]\d+")


def doubled(text):
    return sorted(t for t, n in collections.Counter(LINE.findall(text)).items() if n > 1)


async def exchange(ctx, a, b):
    await b.handle_sync(ctx, update_message(await a.state_update()))
    await a.handle_sync(ctx, update_message(await b.state_update()))


async def checkpointed(ws, ctx, text):
    await ws.write_as(ctx, PATH, text)
    await ws.checkpoint_coedit(ctx, PATH, await ws.open_coedit(ctx, PATH))


async def merged(ws, branch, resolved):
    """Merges branch in; a conflicted file takes resolved, and the merge is committed."""
    out = await ws.merge_branch(branch, "t", None)
    if out["outcome"] == "conflicts":
        await ws.write_as(WriteCtx.actor(await ws.create_human("resolver")), PATH, resolved)
        await ws.commit("t", "resolved")
    return out


# How each side reaches the merge: whether main checkpoints its write (its sidecar moves on) and
# whether the branch does too (both sidecars move: they conflict as files).
@pytest.mark.parametrize("main_lands,branch_lands", [(True, False), (False, False), (True, True)])
async def test_a_document_opened_before_a_merge_meets_later_ones_once(ws, main_lands, branch_lands):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await checkpointed(ws, ada, b"P0\n")
    await ws.commit("t", "base")
    await ws.create_branch("b2")

    await ws.write_as(ada, PATH, b"P0\nM1\n")
    if main_lands:
        await ws.checkpoint_coedit(ada, PATH, await ws.open_coedit(ada, PATH))
    await ws.commit("t", "main")

    await ws.checkout("b2")
    await ws.write_as(ada, PATH, b"P0\nB1\n")
    if branch_lands:
        await ws.checkpoint_coedit(ada, PATH, await ws.open_coedit(ada, PATH))
    early = await ws.open_coedit(ada, PATH)
    await early.insert(ada, 0, "K1,")
    await ws.commit("t", "b2")

    await merged(ws, "main", b"P0\nB1\nM1\n")
    later = await ws.open_coedit(ada, PATH)
    assert await later.text() == "P0\nB1\nM1\n"
    await exchange(ada, later, early)
    for doc in (early, later):
        assert await doc.text() == "K1,P0\nB1\nM1\n"
    await ws.checkpoint_coedit(ada, PATH, early)
    assert (await ws.read(PATH)).decode() == "K1,P0\nB1\nM1\n"


async def test_a_document_opened_before_a_merge_checkpoints_first(ws):
    """No open comes between: the earlier document's checkpoint lands over the merged state, which
    a document of the other branch then meets once."""
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await checkpointed(ws, ada, b"P0\n")
    await ws.commit("t", "base")
    await ws.create_branch("b2")
    await checkpointed(ws, ada, b"P0\nM1\n")
    on_main = await ws.open_coedit(ada, PATH)
    await on_main.insert(ada, 0, "K2,")
    await ws.commit("t", "main")

    await ws.checkout("b2")
    await ws.write_as(ada, PATH, b"P0\nB1\n")
    early = await ws.open_coedit(ada, PATH)
    await early.insert(ada, 0, "K1,")
    await ws.commit("t", "b2")
    await merged(ws, "main", b"P0\nB1\nM1\n")
    await ws.checkpoint_coedit(ada, PATH, early)
    assert (await ws.read(PATH)).decode() == "K1,P0\nB1\nM1\n"
    await ws.commit("t", "landed")

    # main takes the merge as it is: its own document still holds what main landed.
    await ws.checkout("main")
    assert (await ws.merge_branch("b2", "t", None))["outcome"] == "fast_forward"
    later = await ws.open_coedit(ada, PATH)
    await exchange(ada, later, on_main)
    text = await on_main.text()
    assert not doubled(text), text
    assert sorted(LINE.findall(text)) == ["B1", "K1", "K2", "M1", "P0"]


async def test_a_branch_with_no_sidecar_merges_a_write_outside(ws):
    """Opened on a branch that never checkpointed, the document carries on what an open kept over
    no sidecar; another branch's checkpoint takes that in. Back on the branch, a write outside and
    the checkpoint: merged from the document's own base, nothing lost."""
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await ws.write_as(ada, PATH, b"P0\n")
    on_main = await ws.open_coedit(ada, PATH)
    await ws.commit("t", "base")
    await ws.create_branch("b2")
    await ws.checkout("b2")
    early = await ws.open_coedit(ada, PATH)
    await early.insert(ada, 0, "K1,")
    await ws.checkout("main")
    await ws.checkpoint_coedit(ada, PATH, on_main)
    await ws.commit("t", "main")

    await ws.checkout("b2")
    await ws.write_as(ada, PATH, b"P0\nB1\n")
    await ws.checkpoint_coedit(ada, PATH, early)
    assert (await ws.read(PATH)).decode() == "K1,P0\nB1\n"
    later = await ws.open_coedit(ada, PATH)
    await exchange(ada, later, early)
    assert await later.text() == "K1,P0\nB1\n"


async def test_a_document_of_the_merged_branch_meets_the_merge_once(ws):
    """Both branches checkpointed, so the merge meets two sidecars; the merged branch later takes
    the merge as it is, and its document opened before meets it with every line once."""
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await checkpointed(ws, ada, b"P0\n")
    await ws.commit("t", "base")
    await ws.create_branch("b2")
    await checkpointed(ws, ada, b"P0\nM1\n")
    await ws.commit("t", "main")

    await ws.checkout("b2")
    theirs = await ws.open_coedit(ada, PATH)
    await theirs.insert(ada, len(b"P0\n"), "B1\n")
    await ws.checkpoint_coedit(ada, PATH, theirs)
    await theirs.insert(ada, 0, "K1,")
    await ws.commit("t", "b2")

    await ws.checkout("main")
    out = await merged(ws, "b2", b"P0\nM1\nB1\n")
    assert out["conflicts"] == [{"path": PATH, "kind": "content"}]
    await ws.checkpoint_coedit(ada, PATH, await ws.open_coedit(ada, PATH))
    await ws.commit("t", "landed")

    await ws.checkout("b2")
    assert (await ws.merge_branch("main", "t", None))["outcome"] == "fast_forward"
    later = await ws.open_coedit(ada, PATH)
    await exchange(ada, later, theirs)
    text = await theirs.text()
    assert not doubled(text), text
    assert sorted(LINE.findall(text)) == ["B1", "K1", "M1", "P0"]


# A branch may come to stand where another kept what opens made (a branch made there, or taken
# there by a fast-forward): its document carries on from that state. Once the other branch lands
# and moves on, a later open back on this branch still carries on from the same state, never
# making the text again under other ids beside the document opened before. Two plain writes, each
# taken in by an open, make a state no single open over the sidecar would make again.
@pytest.mark.parametrize("arrives", ["branched", "fast-forward"])
async def test_a_branch_carrying_on_from_another_keeps_what_it_carried_on(ws, arrives):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await checkpointed(ws, ada, b"P0\n")
    await ws.commit("t", "base")
    if arrives == "fast-forward":
        await ws.create_branch("b2")
    await ws.write_as(ada, PATH, b"P0\nM1\n")
    await ws.open_coedit(ada, PATH)
    await ws.write_as(ada, PATH, b"P0\nM1\nM2\n")
    on_main = await ws.open_coedit(ada, PATH)
    await ws.commit("t", "main")
    if arrives == "branched":
        await ws.create_branch("b2")
    await ws.checkout("b2")
    if arrives == "fast-forward":
        assert (await ws.merge_branch("main", "t", None))["outcome"] == "fast_forward"
    early = await ws.open_coedit(ada, PATH)
    await early.insert(ada, 0, "K1,")

    await ws.checkout("main")
    await on_main.insert(ada, 0, "K2,")
    await ws.checkpoint_coedit(ada, PATH, on_main)
    await ws.commit("t", "landed")

    await ws.checkout("b2")
    later = await ws.open_coedit(ada, PATH)
    assert await later.text() == "P0\nM1\nM2\n"
    await exchange(ada, later, early)
    text = await early.text()
    assert text == "K1,P0\nM1\nM2\n", text
    await ws.checkpoint_coedit(ada, PATH, later)
    assert (await ws.read(PATH)).decode() == "K1,P0\nM1\nM2\n"


# Many branches taken to one commit, each opening there once, keep as many copies of one state;
# the bound on what a path keeps must not spend itself on those copies and drop the one state a
# branch standing elsewhere kept, or that branch's next open makes its text again beside the
# document it opened before.
async def test_copies_of_one_state_do_not_crowd_out_another_branchs_own(ws):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await checkpointed(ws, ada, b"P0\n")
    await ws.commit("t", "base")
    followers = [f"c{i}" for i in range(8)]
    for b in ["x", "b2", *followers]:
        await ws.create_branch(b)
    await ws.checkout("x")
    await checkpointed(ws, ada, b"P0\nX0\n")
    await ws.write_as(ada, PATH, b"P0\nX0\nX1\n")
    await ws.open_coedit(ada, PATH)
    await ws.write_as(ada, PATH, b"P0\nX0\nX1\nX2\n")
    on_x = await ws.open_coedit(ada, PATH)
    await on_x.insert(ada, 0, "K1,")
    await ws.commit("t", "x")

    await ws.checkout("b2")
    await ws.write_as(ada, PATH, b"P0\nB1\n")
    await ws.open_coedit(ada, PATH)
    await ws.write_as(ada, PATH, b"P0\nB1\nB2\n")
    await ws.open_coedit(ada, PATH)
    await ws.commit("t", "b2")
    for b in followers:
        await ws.checkout(b)
        assert (await ws.merge_branch("b2", "t", None))["outcome"] == "fast_forward"
        await ws.open_coedit(ada, PATH)

    await ws.checkout("x")
    later = await ws.open_coedit(ada, PATH)
    await exchange(ada, later, on_x)
    text = await on_x.text()
    assert text == "K1,P0\nX0\nX1\nX2\n", text


# A sidecar is a workspace file: whoever may write there may commit any bytes to it. A state that
# does not load on either side leaves the merge to treat the two as any files, as before.
@pytest.mark.parametrize("side", ["ours", "theirs"])
@pytest.mark.parametrize(
    "junk",
    [bytes([1]) + bytes(32), bytes([1]) + bytes(32) + b"\xff\xff\xff\xff\x07x"],
    ids=["no-update", "cut-update"],
)
async def test_a_sidecar_that_does_not_load_conflicts_as_a_file(ws, side, junk):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    sidecar = "/.vantrel/ydoc/" + PATH.encode().hex()
    await checkpointed(ws, ada, b"P0\n")
    await ws.commit("t", "base")
    await ws.create_branch("b2")
    for branch, line in (("main", b"M1\n"), ("b2", b"B1\n")):
        await ws.checkout(branch)
        doc = await ws.open_coedit(ada, PATH)
        await doc.insert(ada, 3, line.decode())
        await ws.checkpoint_coedit(ada, PATH, doc)
        if (branch == "main") == (side == "ours"):
            await ws.write_as(ada, sidecar, junk)
        await ws.commit("t", branch)
    await ws.checkout("main")

    out = await ws.merge_branch("b2", "t", None)
    assert out["outcome"] == "conflicts"
    assert {"path": sidecar, "kind": "content"} in out["conflicts"]
    assert await ws.read(PATH) == (
        b"P0\n<<<<<<< ours\nM1\n||||||| original\n=======\nB1\n>>>>>>> theirs\n"
    )


# Text a client sent ahead of what it continues is held, and its sender kept beside the sidecar.
# A merge that joins both branches' states keeps who sent what each held, so that text is blamed
# on its sender once the rest arrives, as it is on either branch alone.
async def test_held_text_keeps_its_sender_through_a_merge(ws, node):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    mal = WriteCtx.actor(await ws.create_human("mal"))
    bob = WriteCtx.actor(await ws.create_human("bob"))
    await checkpointed(ws, ada, b"P0\n")
    await ws.commit("t", "base")
    await ws.create_branch("b2")
    missing = []
    for branch, client in (("b2", 777), ("main", 888)):
        await ws.checkout(branch)
        doc = await ws.open_coedit(ada, PATH)
        node(op="new", id=branch, client=client)
        node(op="apply", id=branch, update=(await doc.state_update()).hex())
        node(op="insert", id=branch, name="content", index=0, text="a")
        node(op="insert", id=branch, name="content", index=1, text="b")
        first, second = node(op="take_local", id=branch)["updates"]
        await doc.handle_sync(mal, update_message(bytes.fromhex(second)))
        missing.append(first)
        await ws.checkpoint_coedit(ada, PATH, doc)
        await ws.commit("t", branch)
    await merged(ws, "b2", b"P0\n")

    doc = await ws.open_coedit(bob, PATH)
    for update in missing:
        await doc.handle_sync(bob, update_message(bytes.fromhex(update)))
    await ws.checkpoint_coedit(bob, PATH, doc)
    text = await ws.read(PATH)
    assert text.count(b"b") == 2, text
    for span in await ws.blame(PATH):
        if b"b" in text[span["byte_start"] : span["byte_end"]]:
            assert span["actor"]["display_name"] == "mal", (text, span)


# A deletion of a letter the server has not got yet waits in the state of the branch it reached,
# its sender kept beside it. A merge whose other side typed, and holds every struct and landed
# deletion of this one, still keeps the waiting deletion: the letter stays deleted when it comes.
@pytest.mark.parametrize("waits_on", ["ours", "theirs"])
async def test_a_deletion_waiting_on_one_side_of_a_merge_stays_when_only_the_other_typed(
        ws, waits_on):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    mal = WriteCtx.actor(await ws.create_human("mal"))
    bob = WriteCtx.actor(await ws.create_human("bob"))
    await checkpointed(ws, ada, b"P0\n")
    await ws.commit("t", "base")
    await ws.create_branch("b2")
    for branch in ("b2", "main"):
        await ws.checkout(branch)
        doc = await ws.open_coedit(ada, PATH)
        if (branch == "main") == (waits_on == "ours"):
            await doc.handle_sync(mal, deleted_range(777, 1, 1))
        else:
            await doc.insert(ada, 0, "K1,")
        await ws.checkpoint_coedit(ada, PATH, doc)
        await ws.commit("t", branch)
    assert (await merged(ws, "b2", b""))["outcome"] != "conflicts"

    doc = await ws.open_coedit(bob, PATH)
    await doc.handle_sync(bob, a_run(777, "xyz"))
    assert await doc.text() == "xzK1,P0\n"


# Each branch keeps the state its open made over its own sidecar version. More branches than the
# rows a path parks must still leave every branch's only state: a branch whose state went makes
# its plain writes again under other ids beside the document opened there before.
async def test_many_branches_each_keep_their_own_state(ws):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await checkpointed(ws, ada, b"P0\n")
    await ws.commit("t", "base")
    others = [f"c{i}" for i in range(12)]
    for b in ["x", *others]:
        await ws.create_branch(b)
    await ws.checkout("x")
    await ws.write_as(ada, PATH, b"P0\nX1\n")
    await ws.open_coedit(ada, PATH)
    await ws.write_as(ada, PATH, b"P0\nX1\nX2\n")
    on_x = await ws.open_coedit(ada, PATH)
    await on_x.insert(ada, 0, "K1,")
    await ws.commit("t", "x")
    for i, b in enumerate(others):
        await ws.checkout(b)
        await checkpointed(ws, ada, f"P0\nC{i}\n".encode())
        await ws.write_as(ada, PATH, f"P0\nC{i}\nD{i}\n".encode())
        await ws.open_coedit(ada, PATH)
        await ws.commit("t", b)

    await ws.checkout("x")
    later = await ws.open_coedit(ada, PATH)
    await exchange(ada, later, on_x)
    text = await on_x.text()
    assert text == "K1,P0\nX1\nX2\n", text


# The mirror of the merged branch meeting the merge: the branch is merged into main, and its
# document, opened on the branch before the merge, lands on main after it. Main opened or
# checkpointed its own write before; the base may or may not have a sidecar. Alone, the document's
# typing lands where it was typed. Once main's open after the merge made the branch's line again
# under ids of its own (and maybe exchanged with the document), the landing cannot tell which copy
# the typing rests on: it is refused with a word to re-open, and the file stays as merged.
@pytest.mark.parametrize("after", ["nothing", "main opens", "they exchange"])
@pytest.mark.parametrize("base_lands", [False, True])
@pytest.mark.parametrize("main_opens,main_lands", [(True, False), (False, True)])
async def test_a_document_of_a_branch_lands_on_main_after_the_branch_is_merged(
        ws, base_lands, main_opens, main_lands, after):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await ws.write_as(ada, PATH, b"P0\n")
    if base_lands:
        await ws.checkpoint_coedit(ada, PATH, await ws.open_coedit(ada, PATH))
    await ws.commit("t", "base")
    await ws.create_branch("b2")
    await ws.write_as(ada, PATH, b"P0\nM1\n")
    if main_opens:
        await ws.open_coedit(ada, PATH)
    if main_lands:
        await ws.checkpoint_coedit(ada, PATH, await ws.open_coedit(ada, PATH))
    await ws.commit("t", "main")

    await ws.checkout("b2")
    await ws.write_as(ada, PATH, b"B1\nP0\n")
    early = await ws.open_coedit(ada, PATH)
    await early.insert(ada, 0, "K1,")
    await ws.commit("t", "b2")

    await ws.checkout("main")
    assert (await ws.merge_branch("b2", "t", None))["outcome"] == "merged"
    if after != "nothing":
        later = await ws.open_coedit(ada, PATH)
        assert await later.text() == "B1\nP0\nM1\n"
    if after == "they exchange":
        await exchange(ada, later, early)
    held = await early.text()
    if after == "nothing":
        await ws.checkpoint_coedit(ada, PATH, early)
        assert (await ws.read(PATH)).decode() == "K1,B1\nP0\nM1\n"
        return
    with pytest.raises(ConflictError, match="another branch.*re-open the document"):
        await ws.checkpoint_coedit(ada, PATH, early)
    assert await ws.read(PATH) == b"B1\nP0\nM1\n"
    assert await early.text() == held
    assert await (await ws.open_coedit(ada, PATH)).text() == "B1\nP0\nM1\n"


# Main's own document, opened after the merge, made the branch's line again under ids of its own;
# once it took in the branch's document (an editor moving from one to the other) it holds both
# histories of that line, and a plain write since changes nothing of that. Its landing is refused
# with a word to re-open: nothing lands twice, main's line stays, and the file stays as merged.
@pytest.mark.parametrize("written", [False, True])
async def test_main_document_that_met_the_merged_branchs_document_is_refused(ws, written):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await ws.write_as(ada, PATH, b"P0\n")
    await ws.commit("t", "base")
    await ws.create_branch("b2")
    await ws.write_as(ada, PATH, b"P0\nM1\n")
    await ws.open_coedit(ada, PATH)
    await ws.commit("t", "main")
    await ws.checkout("b2")
    await ws.write_as(ada, PATH, b"B1\nP0\n")
    early = await ws.open_coedit(ada, PATH)
    await early.insert(ada, 0, "K1,")
    await ws.commit("t", "b2")
    await ws.checkout("main")
    assert (await ws.merge_branch("b2", "t", None))["outcome"] == "merged"
    later = await ws.open_coedit(ada, PATH)
    await exchange(ada, later, early)
    file = b"B1\nP0\nM1\n"
    if written:
        file += b"W1\n"
        await ws.write_as(ada, PATH, file)
    held = await later.text()
    for doc in (later, early):
        with pytest.raises(ConflictError, match="another branch.*re-open the document"):
            await ws.checkpoint_coedit(ada, PATH, doc)
    assert await ws.read(PATH) == file
    assert await later.text() == held
    assert await (await ws.open_coedit(ada, PATH)).text() == file.decode()


# Two workers of main: one opened before a plain write, one after (it carries on what that open
# kept), and they exchange. A branch made from main (or taken there by a fast-forward) opens the
# path and keeps a copy of main's state. Main's first worker holds that state past its base, yet
# it is main's own history: both workers land, nothing refused.
@pytest.mark.parametrize("arrives", ["branched", "fast-forward"])
async def test_a_branch_keeping_a_copy_of_mains_state_refuses_no_worker_of_main(ws, arrives):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await checkpointed(ws, ada, b"P0\n")
    await ws.commit("t", "base")
    if arrives == "fast-forward":
        await ws.create_branch("b2")
    first = await ws.open_coedit(ada, PATH)
    await first.insert(ada, 0, "K1,")
    await ws.write_as(ada, PATH, b"P0\nM1\n")
    second = await ws.open_coedit(ada, PATH)
    await exchange(ada, first, second)
    await ws.commit("t", "main")
    if arrives == "branched":
        await ws.create_branch("b2")
    await ws.checkout("b2")
    if arrives == "fast-forward":
        assert (await ws.merge_branch("main", "t", None))["outcome"] == "fast_forward"
    await ws.open_coedit(ada, PATH)

    await ws.checkout("main")
    await ws.checkpoint_coedit(ada, PATH, first)
    await second.insert(ada, 0, "K2,")
    await exchange(ada, first, second)
    await ws.checkpoint_coedit(ada, PATH, second)
    assert (await ws.read(PATH)).decode() == "K2,K1,P0\nM1\n"
