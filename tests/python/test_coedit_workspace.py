"""Flat and tree co-editing in the workspace from Python, over each metadata store: opening,
checkpointing with blame and sidecar, merging a write made outside the session, refusals and their
exceptions."""

import inspect
import re

import pytest

from conftest import (PG_URL, create_database, drop_database, feed, open_ws, update_message,
                      with_database)
from vantrel import CoeditDoc, CoeditTreeDoc, ConflictError, VantrelError, Workspace, WriteCtx


def sidecar(path):
    return "/.vantrel/ydoc/" + path.encode().hex()


def authors(spans):
    return [(r["byte_end"] - r["byte_start"], r["actor"]["id"], r["session"]) for r in spans]


def test_signatures():
    assert str(inspect.signature(Workspace.open_coedit)) == "(self, /, ctx, path)"
    assert str(inspect.signature(Workspace.load_coedit_as)) == "(self, /, ctx, path)"
    assert str(inspect.signature(Workspace.checkpoint_coedit)) == "(self, /, ctx, path, doc)"


async def test_open_edit_checkpoint_and_merge(ws):
    ada = await ws.create_human("ada")
    bot = await ws.create_agent("bot", "m")
    s = await ws.create_session(bot)
    await ws.write_as(WriteCtx.actor(ada), "/notes.md", b"line one\n")

    doc = await ws.open_coedit(WriteCtx.actor(ada), "/notes.md")
    assert isinstance(doc, CoeditDoc)
    assert await doc.text() == "line one\n"
    await doc.insert(WriteCtx.session(bot, s), 9, "line two\n")
    await ws.checkpoint_coedit(WriteCtx.actor(ada), "/notes.md", doc)
    assert await ws.read("/notes.md") == b"line one\nline two\n"
    assert authors(await ws.blame("/notes.md")) == [(9, ada, None), (9, bot, s)]
    side = await ws.read(sidecar("/notes.md"))
    assert side[0] == 1 and side[33:] == await doc.state_update()

    # A direct write between checkpoints is merged into the session's text.
    await ws.write_as(WriteCtx.actor(ada), "/notes.md", b"# title\nline one\nline two\n")
    await doc.insert(WriteCtx.session(bot, s), 5, ">")
    await ws.checkpoint_coedit(ctx=WriteCtx.actor(ada), path="/notes.md", doc=doc)
    assert await ws.read("/notes.md") == b"# title\nline >one\nline two\n"
    assert await doc.text() == "# title\nline >one\nline two\n"

    # Reopening resumes the same state from the sidecar.
    again = await ws.open_coedit(WriteCtx.actor(bot), "/notes.md")
    assert await again.state_update() == await doc.state_update()


async def test_wrong_arguments_are_refused_and_change_nothing(ws, db, node):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await ws.write_as(ada, "/notes.txt", b"notes\n")
    await ws.write_as(ada, "/budget.txt", b"rent 1200\n")
    doc = await ws.open_coedit(ada, "/notes.txt")
    await doc.insert(ada, 0, "TODO: ")
    # A yjs client typing under an actor the workspace never registered.
    node(op="new", id="x")
    node(op="apply", id="x", update=(await doc.state_update()).hex())
    node(op="take_local", id="x")
    node(op="insert", id="x", name="content", index=0, text="stranger ")
    payload = b"".join(update_message(bytes.fromhex(u))
                       for u in node(op="take_local", id="x")["updates"])

    async def seen():
        bodies = [await ws.read(p) for p in ("/notes.txt", "/budget.txt")]
        return bodies, len(await ws.status()), feed(db), await doc.state_update()

    before = await seen()
    with pytest.raises(ValueError, match=r"/budget.txt: this co-editing document was opened on "
                                         r"/notes.txt"):
        await ws.checkpoint_coedit(ada, "/budget.txt", doc)
    with pytest.raises(ValueError, match=r"opened on /notes.txt"):
        await ws.suggest_coedit(ada, "/budget.txt", doc)
    for message in (payload, await doc.sync_start()):
        with pytest.raises(FileNotFoundError, match=r"^not found: actor 4242$"):
            await doc.handle_sync(WriteCtx.actor(4242), message)
    assert await seen() == before
    await ws.checkpoint_coedit(ada, "/notes.txt", doc)
    assert await ws.read("/notes.txt") == b"TODO: notes\n"
    assert await ws.read("/budget.txt") == b"rent 1200\n"


async def test_a_document_lands_only_in_the_store_it_was_opened_in(ws, db, backend, tmp_path):
    # Another store whose actor and file carry the same id and path as this one's.
    other_db = str(tmp_path / "other.db") if backend == "sqlite" else None
    if other_db is None:
        name = create_database()
        other_db = with_database(PG_URL, name)
    try:
        other = await open_ws(other_db, tmp_path / "other-cas")
        ada = WriteCtx.actor(await ws.create_human("ada"))
        assert WriteCtx.actor(await other.create_human("bob")).actor_id == ada.actor_id
        await ws.write_as(ada, "/notes.txt", b"notes\n")
        await other.write_as(ada, "/notes.txt", b"budget 1200\n")
        doc = await ws.open_coedit(ada, "/notes.txt")
        await doc.insert(ada, 0, "TODO: ")
        before = await other.read("/notes.txt"), len(await other.status()), feed(other_db)
        with pytest.raises(ValueError, match=r"opened on /notes.txt in another store"):
            await other.checkpoint_coedit(ada, "/notes.txt", doc)
        assert (await other.read("/notes.txt"), len(await other.status()),
                feed(other_db)) == before
        # Another handle on the same store is the same store.
        again = await open_ws(db, tmp_path / "cas")
        await again.checkpoint_coedit(ada, "/notes.txt", doc)
        assert await ws.read("/notes.txt") == b"TODO: notes\n"
    finally:
        if backend != "sqlite":
            drop_database(name)


async def test_refusals(ws):
    ada = await ws.create_human("ada")
    await ws.write("/bin", b"\xff\xfe\x00")
    with pytest.raises(ValueError, match=r"/bin is not UTF-8 text, and only text can be co-edited"):
        await ws.open_coedit(WriteCtx.actor(ada), "/bin")
    assert await ws.read("/bin") == b"\xff\xfe\x00"
    assert await ws.live_doc("/bin") is None

    # Opened and never checkpointed, the open's stored state is what a write outside merges from;
    # with that state removed too, there is nothing to merge from.
    await ws.write("/t", b"a")
    doc = await ws.open_coedit(WriteCtx.actor(ada), "/t")
    await ws.write("/t", b"ab")
    await ws.checkpoint_coedit(WriteCtx.actor(ada), "/t", doc)
    assert await doc.text() == "ab"
    await ws.remove(sidecar("/t"))
    await ws.write("/t", b"b")
    with pytest.raises(ConflictError) as e:
        await ws.checkpoint_coedit(WriteCtx.actor(ada), "/t", doc)
    assert str(e.value) == (
        "conflict: /t was written outside the co-editing session since its last checkpoint, and "
        "the two versions cannot be merged (its CRDT sidecar is gone, leaving no common base to "
        "merge from) \u2014 re-open the document to pick up the current file, then checkpoint "
        "again")

    await ws.set_acl_default_deny(True)
    with pytest.raises(PermissionError, match="may not co-edit at /t"):
        await ws.open_coedit(WriteCtx.actor(ada), "/t")
    with pytest.raises(PermissionError, match="may not propose changes to at /t"):
        await ws.load_coedit_as(WriteCtx.actor(ada), "/t")
    with pytest.raises(PermissionError, match="may not check point a co-edited document to"):
        await ws.checkpoint_coedit(WriteCtx.actor(ada), "/t", CoeditDoc())
    with pytest.raises(TypeError):
        await ws.checkpoint_coedit(WriteCtx.actor(ada), "/t", "not a doc")


async def test_a_document_whose_state_file_no_commit_could_record_is_refused(ws):
    # Every name on the way fits, but the state file is named after the whole path, twice as long.
    ada = await ws.create_human("ada")
    path = "/" + "/".join(["d" * 250] * 140) + "/notes.md"
    await ws.mkdir_p(path.rsplit("/", 1)[0])
    await ws.write_as(WriteCtx.actor(ada), path, b"text\n")
    await ws.commit("ada", "a deep file")
    # An open is a read and writes no state file, so it is the checkpoint that is refused, of an
    # opened document as of one made in memory.
    refused = (r"too large: a path of 35149 bytes cannot be co-edited: the name of its state file "
               r"would be 70298 bytes, past the 65535 a commit's tree can record")
    opened = await ws.open_coedit(WriteCtx.actor(ada), path)
    with pytest.raises(VantrelError, match=refused):
        await ws.checkpoint_coedit(WriteCtx.actor(ada), path, opened)
    await ws.write(path, b"")
    doc = CoeditDoc()
    await doc.insert(WriteCtx.actor(ada), 0, "more ")
    with pytest.raises(VantrelError, match=refused):
        await ws.checkpoint_coedit(WriteCtx.actor(ada), path, doc)
    assert await ws.read(path) == b""
    await ws.commit("ada", "nothing in the way")


async def test_tree_documents(ws):
    ada = await ws.create_human("ada")
    bot = await ws.create_agent("bot", "m")
    await ws.write("/t.xml", b"<p>old</p>")
    assert await ws.coedit_tree_root("/t.xml") is None
    doc = await ws.open_coedit_tree(WriteCtx.actor(ada), "/t.xml")
    assert not await doc.resumed()
    node = await doc.append_text(WriteCtx.actor(bot), "p", "hello")
    await ws.checkpoint_coedit_tree(WriteCtx.actor(ada), "/t.xml", doc, b"<p>hello</p>",
                                    [(3, 8, node)])
    assert await ws.read("/t.xml") == b"<p>hello</p>"
    assert authors(await ws.blame("/t.xml")) == [(3, ada, None), (5, bot, None), (4, ada, None)]
    assert await ws.coedit_tree_root("/t.xml") == "content"

    await doc.append_text(WriteCtx.actor(bot), "p", "more")
    await ws.persist_coedit_tree("/t.xml", doc)
    again = await ws.load_coedit_tree_as(WriteCtx.actor(ada), "/t.xml", root="content")
    assert await again.resumed() and await again.state_update() == await doc.state_update()
    assert not await (await ws.open_coedit_tree(WriteCtx.actor(ada), "/t.xml", "doc")).resumed()

    await ws.write("/t.xml", b"<p>outside</p>")
    with pytest.raises(ConflictError, match="a tree document cannot be reconciled"):
        await ws.checkpoint_coedit_tree(WriteCtx.actor(ada), "/t.xml", doc, b"<p>x</p>", [])
    with pytest.raises(ValueError, match="co-edit tree span 4..2 ends before it starts"):
        await ws.checkpoint_coedit_tree(WriteCtx.actor(ada), "/u.xml", CoeditTreeDoc(),
                                        b"abcdef", [(4, 2, node)])
    with pytest.raises(TypeError):
        await ws.checkpoint_coedit_tree(WriteCtx.actor(ada), "/u.xml", doc, b"x", "spans")


async def test_a_preview_writes_nothing_and_runs_at_quota(ws):
    # Showing a proposal's diff is a read: it may not land a state (a reader may ask for it), nor
    # fail because the workspace is at its quota. What it shows is what an open would land.
    ada = await ws.create_human("ada")
    bot = await ws.create_agent("bot", "m")
    reader = await ws.create_human("reader")
    await ws.grant(bot, "/", ["read", "propose"])
    await ws.grant(reader, "/", ["read"])
    await ws.write_as(WriteCtx.actor(ada), "/a.md", b"hello\n")
    await ws.checkpoint_coedit(
        WriteCtx.actor(ada), "/a.md", await ws.open_coedit(WriteCtx.actor(ada), "/a.md")
    )
    await ws.write_as(WriteCtx.actor(ada), "/a.md", b"hello\none\n")
    doc = await ws.load_coedit_as(WriteCtx.actor(bot), "/a.md")
    await doc.insert(WriteCtx.actor(bot), 0, "X")
    sid = await ws.suggest_coedit(WriteCtx.actor(bot), "/a.md", doc)
    await ws.write_as(WriteCtx.actor(ada), "/a.md", b"hello\none\ntwo\n")
    stored = await ws.read(sidecar("/a.md"))
    used = await ws.usage()
    await ws.set_quota(bytes=used["bytes"])

    want = "--- original\n+++ modified\n@@ -1,3 +1,3 @@\n-hello\n+Xhello\n one\n two\n"
    assert await ws.suggestion_diff_as(WriteCtx.actor(reader), sid) == want
    assert await ws.suggestion_diff(sid) == want
    assert await ws.read(sidecar("/a.md")) == stored
    assert (await ws.usage())["bytes"] == used["bytes"]


@pytest.mark.parametrize("side", [b"", b"\x01", b"\xffnot a state"])
async def test_opens_beside_an_unreadable_sidecar_make_a_plain_write_once(ws, side):
    # A sidecar that does not parse gives an open nothing to carry on: the file is rebuilt, and
    # what the first open rebuilt lands, so an open after a later plain write edits that state
    # instead of rebuilding the same text under other ids, which a document holding both doubles.
    ada, bob = await ws.create_human("ada"), await ws.create_human("bob")
    await ws.write_as(WriteCtx.actor(ada), "/a.md", b"hello\n")
    await ws.checkpoint_coedit(
        WriteCtx.actor(ada), "/a.md", await ws.open_coedit(WriteCtx.actor(ada), "/a.md")
    )
    await ws.write(sidecar("/a.md"), side)
    await ws.write("/a.md", b"hello\none\n")
    first = await ws.open_coedit(WriteCtx.actor(ada), "/a.md")
    await ws.write("/a.md", b"hello\none\ntwo\n")
    second = await ws.open_coedit(WriteCtx.actor(bob), "/a.md")
    await second.handle_sync(WriteCtx.actor(bob), update_message(await first.state_update()))
    assert await second.text() == "hello\none\ntwo\n"
    await ws.checkpoint_coedit(WriteCtx.actor(bob), "/a.md", second)
    assert await ws.read("/a.md") == b"hello\none\ntwo\n"


# A document opened while the path had no sidecar has a base of its own with no landing behind
# it: with the sidecar another document landed (and committed) later removed by hand, it still
# merges what the file holds from that base, in every order. A document whose base is the landing
# removed is refused, as for any sidecar gone, until a landing puts a state back; it then joins
# that state, and every line and keystroke is there once.
@pytest.mark.parametrize("outside", [False, True], ids=["no write", "write outside"])
@pytest.mark.parametrize("first", ["opened over none", "landed"])
async def test_a_sidecar_removed_by_hand_after_a_landing(ws, first, outside):
    ada = WriteCtx.actor(await ws.create_human("ada"))
    await ws.write_as(ada, "/r.md", b"P0\n")
    over_none = await ws.open_coedit(ada, "/r.md")
    landed = await ws.open_coedit(ada, "/r.md")
    await landed.insert(ada, 3, "B1\n")
    await ws.checkpoint_coedit(ada, "/r.md", landed)
    await ws.commit("t", "landed")
    await over_none.insert(ada, 0, "A1,")
    await ws.remove(sidecar("/r.md"))
    await landed.insert(ada, 0, "B2,")
    if outside:
        await ws.write_as(ada, "/r.md", await ws.read("/r.md") + b"W1\n")

    order = [over_none, landed]
    if first == "landed" and outside:
        with pytest.raises(ConflictError, match="its CRDT sidecar is gone"):
            await ws.checkpoint_coedit(ada, "/r.md", landed)
    elif first == "landed":
        order.reverse()
    for doc in order:
        await ws.checkpoint_coedit(ada, "/r.md", doc)
    text = (await ws.read("/r.md")).decode()
    want = ["A1", "B1", "B2", "P0"] + (["W1"] if outside else [])
    assert sorted(re.findall(r"[ABPW]\d", text)) == want, text
    later = await ws.open_coedit(ada, "/r.md")
    for doc in order:
        await later.handle_sync(ada, update_message(await doc.state_update()))
    assert await later.text() == text


@pytest.mark.parametrize("first", ["missing", "empty", "checked out empty"])
async def test_a_document_opened_over_nothing_merges_a_write_outside(ws, first):
    """Opened over no file or an empty one (no state to keep), typed into, then written outside:
    the checkpoint merges the write from the empty start, and a later open meets it once."""
    ada = WriteCtx.actor(await ws.create_human("ada"))
    if first != "missing":
        await ws.write_as(ada, "/n.md", b"")
    if first == "checked out empty":
        await ws.commit("t", "empty")
        await ws.create_branch("b1")
        await ws.write_as(ada, "/n.md", b"main\n")
        await ws.commit("t", "main")
        await ws.checkout("b1")
    doc = await ws.open_coedit(ada, "/n.md")
    await doc.insert(ada, 0, "typed\n")
    await ws.write_as(ada, "/n.md", b"outside\n")
    await ws.checkpoint_coedit(ada, "/n.md", doc)
    text = (await ws.read("/n.md")).decode()
    assert sorted(text.splitlines()) == ["outside", "typed"]
    assert await doc.text() == text
    later = await ws.open_coedit(ada, "/n.md")
    await later.handle_sync(ada, update_message(await doc.state_update()))
    assert await later.text() == text
