"""Proposals made as co-editing updates from Python, over each metadata store: proposing from a
live document, previewing, accepting with the author's blame, and the review road of tree
proposals."""

import inspect

import pytest

from conftest import update_message
from vantrel import CoeditDoc, CoeditTreeDoc, ConflictError, Workspace, WriteCtx


async def sync_editor(node, doc, ctx, c):
    """Syncs the yjs client `c` with `doc` both ways, then hands over what it typed since."""
    frames = [("up", bytes.fromhex(node(op="sync_step1", id=c)["frame"])),
              ("down", await doc.sync_start())]
    frames += [("up", update_message(bytes.fromhex(u)))
               for u in node(op="take_local", id=c)["updates"]]
    while frames:
        way, frame = frames.pop(0)
        if not frame:
            continue
        if way == "up":
            frames.append(("down", (await doc.handle_sync(ctx, frame)).reply))
        else:
            frames += [("up", bytes.fromhex(r))
                       for r in node(op="sync_read", id=c, frame=frame.hex())["replies"]]


def authors(spans):
    out = []
    for r in spans:
        run = [r["byte_end"] - r["byte_start"], r["actor"]["id"], r["session"]]
        if out and out[-1][1:] == run[1:]:
            out[-1][0] += run[0]
        else:
            out.append(run)
    return [tuple(run) for run in out]


def test_signatures():
    expected = {
        "suggest_coedit": "(self, /, ctx, path, doc, summary=None)",
        "suggest_coedit_update": "(self, /, ctx, path, base_sv, update, summary=None)",
        "suggest_coedit_tree": "(self, /, ctx, path, doc, summary=None)",
        "suggest_coedit_tree_update": "(self, /, ctx, path, base_sv, update, summary=None)",
        "coedit_tree_suggestion_update": "(self, /, id)",
        "load_coedit_tree_to_propose": "(self, /, ctx, path, root=None)",
        "merge_coedit_tree_suggestion": "(self, /, id, root=None)",
        "accept_coedit_tree_suggestion": "(self, /, ctx, id, doc, body, spans)",
    }
    for name, sig in expected.items():
        assert str(inspect.signature(getattr(Workspace, name))) == sig, name


async def test_flat_proposal_previews_and_lands_for_its_author(ws):
    ada = await ws.create_human("ada")
    bot = await ws.create_agent("bot", "m")
    s = await ws.create_session(bot)
    await ws.write_as(WriteCtx.actor(ada), "/n.md", b"one\n")

    mine = await ws.load_coedit_as(WriteCtx.session(bot, s), "/n.md")
    await mine.insert(WriteCtx.session(bot, s), 4, "two\n")
    sid = await ws.suggest_coedit(WriteCtx.session(bot, s), "/n.md", mine, summary="more")
    row = await ws.get_suggestion(sid)
    assert row["kind"] == "crdt" and row["status"] == "pending"
    assert await ws.suggestion_content(sid) == {"base": "one\n", "proposed": "one\ntwo\n"}
    assert "+two\n" in await ws.suggestion_diff(sid)

    await ws.accept_suggestion(sid, WriteCtx.actor(ada))
    assert await ws.read("/n.md") == b"one\ntwo\n"
    assert authors(await ws.blame("/n.md")) == [(4, ada, None), (4, bot, s)]
    assert (await ws.get_suggestion(sid))["status"] == "accepted"

    with pytest.raises(ValueError, match="empty update proposes nothing"):
        await ws.suggest_coedit_update(WriteCtx.actor(bot), "/n.md", b"", b"")
    with pytest.raises(ValueError, match="bad co-edit update"):
        await ws.suggest_coedit_update(WriteCtx.actor(bot), "/n.md", b"", b"\xff\xff")
    with pytest.raises(TypeError):
        await ws.suggest_coedit(WriteCtx.actor(bot), "/n.md", "not a doc")


async def test_tree_proposal_merged_and_accepted(ws):
    ada = await ws.create_human("ada")
    bot = await ws.create_agent("bot", "m")
    await ws.write_as(WriteCtx.actor(ada), "/t.xml", b"<p>a</p>")
    live = await ws.open_coedit_tree(WriteCtx.actor(ada), "/t.xml")
    a_node = await live.append_text(WriteCtx.actor(ada), "p", "a")
    await ws.checkpoint_coedit_tree(WriteCtx.actor(ada), "/t.xml", live, b"<p>a</p>",
                                    [(3, 4, a_node)])

    mine = await ws.load_coedit_tree_to_propose(WriteCtx.actor(bot), "/t.xml")
    assert isinstance(mine, CoeditTreeDoc) and await mine.resumed()
    b_node = await mine.append_text(WriteCtx.actor(bot), "p", "b")
    sid = await ws.suggest_coedit_tree(WriteCtx.actor(bot), "/t.xml", mine)
    assert await ws.coedit_tree_suggestion_update(sid) == await mine.state_update()
    assert await ws.suggestion_content(sid) == {"base": "a", "proposed": "ab"}
    with pytest.raises(ValueError, match="accept_coedit_tree_suggestion"):
        await ws.accept_suggestion(sid, WriteCtx.actor(ada))

    body = b"<p>a</p><p>b</p>"
    spans = [(3, 4, a_node), (11, 12, b_node)]
    stale = await ws.load_coedit_tree_as(WriteCtx.actor(ada), "/t.xml")
    with pytest.raises(ConflictError, match="not contained in the reviewer's document"):
        await ws.accept_coedit_tree_suggestion(WriteCtx.actor(ada), sid, stale, body, spans)

    merged = await ws.merge_coedit_tree_suggestion(sid)
    assert await merged.plain_text() == "ab"
    await ws.accept_coedit_tree_suggestion(WriteCtx.actor(ada), sid, merged, body, spans)
    assert await ws.read("/t.xml") == body
    assert authors(await ws.blame("/t.xml")) == [(3, bot, None), (1, ada, None), (12, bot, None)]
    assert (await ws.get_suggestion(sid))["status"] == "accepted"
    with pytest.raises(ValueError, match="is already accepted"):
        await ws.accept_coedit_tree_suggestion(WriteCtx.actor(ada), sid, merged, body, spans)

    flat = await ws.suggest_coedit_update(WriteCtx.actor(bot), "/t.xml", b"",
                                          await CoeditDoc().state_update())
    with pytest.raises(ValueError, match="is a crdt suggestion, not a tree"):
        await ws.coedit_tree_suggestion_update(flat)
    with pytest.raises(FileNotFoundError):
        await ws.merge_coedit_tree_suggestion(12345)


@pytest.mark.parametrize("between", ["plain write", "plain write under an open"])
async def test_editor_proposes_again_after_its_text_was_rewritten(ws, node, between):
    # An agent's yjs editor keeps its document across proposals. After its first proposal lands,
    # someone else rewrites the line holding its words, so the whole line is blamed on them; the
    # editor then types on from its own client, which only it ever writes.
    ada = await ws.create_human("ada")
    bot = await ws.create_agent("bot", "m")
    a, b = WriteCtx.actor(ada), WriteCtx.actor(bot)
    await ws.write_as(a, "/n.md", b"hello world\n")
    node(op="new", id="e")
    doc = await ws.load_coedit_as(b, "/n.md")
    await sync_editor(node, doc, b, "e")
    node(op="insert", id="e", name="content", index=11, text=" from bot")
    await sync_editor(node, doc, b, "e")
    await ws.accept_suggestion(await ws.suggest_coedit(b, "/n.md", doc), a)

    live = await ws.open_coedit(a, "/n.md") if between == "plain write under an open" else None
    await ws.write_as(a, "/n.md", b"hello world frXom bot\n")
    if live is not None:
        await ws.checkpoint_coedit(a, "/n.md", live)

    doc = await ws.load_coedit_as(b, "/n.md")
    await sync_editor(node, doc, b, "e")
    assert node(op="text", id="e", name="content")["text"] == "hello world frXom bot\n"
    node(op="insert", id="e", name="content", index=21, text=" again")
    await sync_editor(node, doc, b, "e")
    sid = await ws.suggest_coedit(b, "/n.md", doc)
    assert (await ws.suggestion_content(sid))["proposed"] == "hello world frXom bot again\n"
    await ws.accept_suggestion(sid, a)
    assert await ws.read("/n.md") == b"hello world frXom bot again\n"
    assert authors(await ws.blame("/n.md")) == [(21, ada, None), (6, bot, None), (1, ada, None)]
