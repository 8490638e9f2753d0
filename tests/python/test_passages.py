"""Workspace.passages: the walk, filters, each segmentation, text, hashes and clipped blame."""


import pytest

from conftest import sql
from vantrel import Workspace, content_hash

PASSAGE_KEYS = ["path", "byte_start", "byte_end", "hash", "text", "blame"]
BLAME_KEYS = ["byte_start", "byte_end", "line_start", "line_end", "session", "actor"]
ACTOR_KEYS = ["id", "kind", "display_name", "auth_subject", "agent_model", "agent_vendor",
              "controller_actor_id", "created_at"]


def raw(db, query, *args):
    return sql(db, query, *args)


async def mkdir(ws, path):
    """A directory made with this branch's own API: a kept one-file benchmark, its file removed."""
    await ws.bench(dir=path, files=1, file_size=1, keep=True)
    await ws.remove_trashing(path + "/bench-0000.bin")


def spans(result):
    return [(p["path"], p["byte_start"], p["byte_end"]) for p in result]


@pytest.mark.parametrize("name", ["Lines", "paragraphs", "", "whole-file"])
async def test_unknown_segmentation_raises_at_the_call(ws, name):
    with pytest.raises(ValueError) as e:
        ws.passages(segmentation=name)
    assert str(e.value) == (f'unknown segmentation "{name}" (expected whole_file | fixed | lines '
                            "| content_defined)")


@pytest.mark.parametrize(
    "kwargs, exc, note",
    [({"exts": "md"}, TypeError, None), ({"exts": ["md", 1]}, TypeError, "exts"),
     ({"with_text": 1}, TypeError, "with_text"), ({"size": -1}, OverflowError, "size"),
     ({"root": b"/"}, TypeError, "root"), ({"max_file_bytes": None}, TypeError, "max_file_bytes")],
)
async def test_conversion_errors_raise_at_the_call(ws, kwargs, exc, note):
    with pytest.raises(exc) as e:
        ws.passages(**kwargs)
    assert e.value.__notes__ == [f"while processing '{note or 'exts'}'"]


async def test_content_defined_size_above_the_chunker_limit_is_refused(ws):
    with pytest.raises(ValueError) as e:
        ws.passages(size=(4 << 20) + 1)
    assert "4194304" in str(e.value)
    assert await ws.passages(size=4 << 20) == []
    assert await ws.passages(segmentation="fixed", size=1 << 40) == []


async def test_walk_order_links_and_roots(ws, db):
    assert await ws.passages() == []
    for d in ("/a", "/a-b", "/.hidden", "/Z"):
        await mkdir(ws, d)
    for f in ("/a/x", "/a-b/y", "/.hidden/h", "/Z/z", "/top", "/empty"):
        await ws.write(f, b"" if f == "/empty" else f.encode())
    ino = raw(db, "INSERT INTO inode(kind, mode, mtime, ctime) VALUES ('symlink', 41471, 0, 0) "
                  "RETURNING ino")[0][0]
    raw(db, "INSERT INTO symlink(ino, target) VALUES (?, '/a')", ino)
    raw(db, "INSERT INTO dentry(parent_ino, name, ino) VALUES (1, 'link', ?)", ino)

    got = await ws.passages(segmentation="whole")
    assert [p["path"] for p in got] == ["/.hidden/h", "/Z/z", "/a-b/y", "/a/x", "/top"]
    assert list(got[0]) == PASSAGE_KEYS
    for root in ("a", "/a/", "  /a//  "):
        assert [p["path"] for p in await ws.passages(root)] == ["/a/x"]
    assert spans(await ws.passages("/top", exts=["md"])) == []
    assert spans(await ws.passages("/top")) == [("/top", 0, 4)]
    assert len(await ws.passages("   ")) == 5

    cases = [("/nope", FileNotFoundError, "not found: /nope"),
             ("/link", NotADirectoryError, f"not a directory: ino {ino}"),
             ("/a/../b", ValueError, 'invalid path: invalid path component: ".."')]
    for root, exc, message in cases:
        with pytest.raises(exc) as e:
            await ws.passages(root)
        assert str(e.value) == message


async def test_extension_and_size_filters(ws):
    await mkdir(ws, "/d.md")
    for name, body in [("/notes.MD", b"12345"), ("/x.md", b"123456"), ("/d.md/readme", b"1"),
                       ("/Makefile", b"1"), ("/y.txt", b"1")]:
        await ws.write(name, body)
    select = lambda got: [p["path"] for p in got]  # noqa: E731
    assert select(await ws.passages(exts=["md"])) == ["/notes.MD", "/x.md"]
    assert select(await ws.passages(exts=(".MD", "..txt"))) == ["/notes.MD", "/x.md", "/y.txt"]
    assert await ws.passages(exts=[]) == []
    assert select(await ws.passages(exts=["md"], max_file_bytes=6)) == ["/notes.MD", "/x.md"]
    assert select(await ws.passages(exts=["md"], max_file_bytes=5)) == ["/notes.MD"]
    assert len(await ws.passages(max_file_bytes=0)) == 5


async def test_segmentations(ws):
    await ws.write("/ten", b"0123456789")
    await ws.write("/lines", b"a\nb\nc")
    [whole] = await ws.passages("/ten", segmentation="whole_file")
    assert whole["hash"] == content_hash(b"0123456789")
    assert (whole["byte_start"], whole["byte_end"], whole["text"]) == (0, 10, "0123456789")
    fixed = await ws.passages("/ten", segmentation="fixed_bytes", size=4, overlap=1)
    assert [(p["byte_start"], p["byte_end"], p["text"]) for p in fixed] == [
        (0, 4, "0123"), (3, 7, "3456"), (6, 10, "6789")]
    assert [p["hash"] for p in fixed] == [content_hash(p["text"].encode()) for p in fixed]
    assert spans(await ws.passages("/ten", segmentation="fixed", size=4, overlap=9)) == spans(
        await ws.passages("/ten", segmentation="fixed", size=4, overlap=3))
    assert len(await ws.passages("/ten", segmentation="fixed", size=0)) == 10
    assert spans(await ws.passages("/lines", segmentation="lines", size=2)) == [
        ("/lines", 0, 4), ("/lines", 4, 5)]
    assert spans(await ws.passages("/lines", segmentation="lines", size=2, overlap=1)) == [
        ("/lines", 0, 4), ("/lines", 2, 5)]
    for name in (None, "cdc", "content_defined"):
        assert spans(await ws.passages("/ten", segmentation=name)) == [("/ten", 0, 10)]


async def test_content_defined_covers_a_large_body(ws):
    body = bytes((i * 7919) % 251 for i in range(50000))
    await ws.write("/big", body)
    got = await ws.passages("/big", size=512, with_text=False)
    assert len(got) > 10
    assert got[0]["byte_start"] == 0 and got[-1]["byte_end"] == len(body)
    assert all(a["byte_end"] == b["byte_start"] for a, b in zip(got, got[1:]))
    assert all(p["byte_end"] - p["byte_start"] <= 2048 for p in got)
    assert all(p["hash"] == content_hash(body[p["byte_start"]:p["byte_end"]]) for p in got)


async def test_text_is_decoded_with_replacement(ws):
    body = "é".encode() + b"\xff" + "€".encode()  # c3 a9 ff e2 82 ac
    await ws.write("/t", body)
    got = await ws.passages("/t", segmentation="fixed", size=4)
    assert [p["text"] for p in got] == ["é\ufffd\ufffd", "\ufffd\ufffd"]
    assert [p["text"] for p in got] == [body[:4].decode(errors="replace"),
                                        body[4:].decode(errors="replace")]
    assert got[0]["hash"] == content_hash(body[:4])
    off = await ws.passages("/t", segmentation="fixed", size=4, with_text=False)
    assert [p["text"] for p in off] == [None, None]


async def test_blame_is_clipped_to_each_passage(ws, db):
    await ws.write("/f", b"x" * 127 + b"\n")
    content = (await ws.stat("/f"))["content"]
    actor = raw(db, "INSERT INTO actor(kind, display_name, created_at) VALUES ('agent', 'bot', 7) "
                    "RETURNING id")[0][0]
    raw(db, "INSERT INTO blob_blame(workspace_id, content_hash, runs) VALUES (1, ?, ?)",
        content, f"{actor},5,100;{actor},0,28")
    got = await ws.passages("/f", segmentation="fixed", size=64)
    first, second = got[0]["blame"], got[1]["blame"]
    assert list(first[0]) == BLAME_KEYS and list(first[0]["actor"]) == ACTOR_KEYS
    assert first == [{"byte_start": 0, "byte_end": 64, "line_start": 1, "line_end": 1,
                      "session": 5, "actor": first[0]["actor"]}]
    assert first[0]["actor"] == {"id": actor, "kind": "agent", "display_name": "bot",
                                 "auth_subject": None, "agent_model": None, "agent_vendor": None,
                                 "controller_actor_id": None, "created_at": 7}
    assert [(b["byte_start"], b["byte_end"], b["session"]) for b in second] == [
        (64, 100, 5), (100, 128, None)]
    assert [p["blame"] for p in await ws.passages("/f", with_blame=False)] == [[]]

    # A map that does not cover the body: passages all the same, without blame.
    raw(db, "UPDATE blob_blame SET runs = ? WHERE content_hash = ?", f"{actor},0,3", content)
    assert [p["blame"] for p in await ws.passages("/f", segmentation="whole")] == [[]]
