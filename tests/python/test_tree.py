"""Directories, removal, rename, symbolic and hard links, modes and owners through Workspace."""


import pytest

from conftest import feed, sql
from vantrel import Workspace

INODE_KEYS = ["ino", "kind", "mode", "nlink", "size", "content", "mtime", "ctime", "uid", "gid"]


async def names(ws, path="/"):
    return [e["name"] for e in await ws.ls(path)]


async def raises(future, exc, message):
    with pytest.raises(exc) as e:
        await future
    assert type(e.value) is exc
    assert str(e.value) == message


# ---- mkdir_p -----------------------------------------------------------------------------------


async def test_mkdir_p_makes_missing_parents_and_appends_one_event_per_call(ws, db):
    assert await ws.mkdir_p("/a/b/c") is None
    for path in ("/a", "/a/b", "/a/b/c"):
        st = await ws.stat(path)
        assert (st["kind"], st["mode"], st["nlink"]) == ("dir", 0o40755, 1)
    inos = sql(db, "SELECT count(*) FROM inode")
    await ws.mkdir_p("/a/b/c/")  # exists: nothing made, still an event
    await ws.mkdir_p("/")
    assert sql(db, "SELECT count(*) FROM inode") == inos
    assert feed(db) == [("mkdir", p, None, None, None, "main") for p in ("/a/b/c", "/a/b/c/", "/")]


async def test_mkdir_p_errors(ws, db):
    await ws.write("/f", b"x")
    await raises(ws.mkdir_p("/f/x/y"), NotADirectoryError, "not a directory: /f/x/y")
    await raises(ws.mkdir_p("/f"), NotADirectoryError, "not a directory: /f")
    await raises(ws.mkdir_p("a/b"), ValueError, "invalid path: path must be absolute: a/b")
    await raises(ws.mkdir_p("/a/./b"), ValueError, 'invalid path: invalid path component: "."')
    assert await names(ws) == ["f"] and len(feed(db)) == 1


# ---- remove ------------------------------------------------------------------------------------


async def test_remove_files_links_and_empty_directories(ws, db):
    await ws.mkdir_p("/d/e")
    await ws.write("/d/f", b"x")
    await ws.symlink("/d", "/l")
    await raises(ws.remove("/d"), OSError, "directory not empty: /d")
    await ws.remove("/l")
    await ws.remove("/d/f")
    await ws.remove("/d/e")
    await ws.remove("/d")
    assert await names(ws) == []
    assert [e[:2] for e in feed(db) if e[0] == "remove"] == [
        ("remove", "/l"), ("remove", "/d/f"), ("remove", "/d/e"), ("remove", "/d")]


async def test_remove_errors(ws, db):
    await ws.write("/f", b"x")
    await raises(ws.remove("/"), ValueError, "invalid path: no basename in /")
    await raises(ws.remove("/nope"), FileNotFoundError, "not found: /nope")
    await raises(ws.remove("/f/x"), FileNotFoundError, "not found: /f/x")
    await raises(ws.remove("rel"), ValueError, "invalid path: path must be absolute: rel")
    assert [e[0] for e in feed(db)] == ["write"]


async def test_remove_never_trashes(ws, db):
    sql(db, "INSERT INTO config(workspace_id, key, value) VALUES (1, 'trash.retention_secs', "
        "'3600')")
    await ws.write("/f", b"x")
    await ws.remove("/f")
    assert sql(db, "SELECT count(*) FROM trash") == [(0,)]


async def test_remove_of_one_hard_link_keeps_the_inode(ws, db):
    await ws.write("/a", b"shared")
    await ws.link("/a", "/b")
    await ws.remove("/a")
    st = await ws.stat("/b")
    assert st["nlink"] == 1 and await ws.read("/b") == b"shared"
    await ws.remove("/b")
    assert sql(db, "SELECT count(*) FROM inode WHERE ino = ?", st["ino"]) == [(0,)]


# ---- rename ------------------------------------------------------------------------------------


async def test_rename_moves_and_replaces(ws, db):
    await ws.mkdir_p("/d")
    await ws.write("/a", b"A")
    await ws.write("/b", b"B")
    ino = (await ws.stat("/a"))["ino"]
    await ws.rename("/a", "/b")  # replaces a file
    assert (await ws.stat("/b"))["ino"] == ino and await ws.read("/b") == b"A"
    await ws.rename(to="/d/c/", from_="/b")  # keywords; trailing slash kept in the event
    assert await names(ws, "/d") == ["c"]
    await ws.rename("/d/c", "/d/c")  # onto itself: no change, still an event
    assert feed(db)[-3:] == [
        ("rename", "/a", "/b", None, None, "main"),
        ("rename", "/b", "/d/c/", None, None, "main"),
        ("rename", "/d/c", "/d/c", None, None, "main"),
    ]


async def test_rename_errors_change_nothing(ws, db):
    await ws.mkdir_p("/a/sub")
    await ws.mkdir_p("/full/x")
    await ws.write("/f", b"x")
    f_ino = (await ws.stat("/f"))["ino"]
    events = feed(db)
    cases = [
        (("/a", "/a/b"), ValueError, "invalid argument: cannot move a directory inside itself"),
        (("/a", "/a/sub/deeper"), ValueError,
         "invalid argument: cannot move a directory inside itself"),
        (("/a", "/full"), OSError, "directory not empty: /full"),
        (("/nope", "/x"), FileNotFoundError, "not found: /nope"),
        (("/f", "/missing/x"), FileNotFoundError, "not found: /missing/x"),
        (("/a", "/f/x"), NotADirectoryError, f"not a directory: ino {f_ino}"),
        (("/", "/x"), ValueError, "invalid path: no basename in /"),
        (("/f", "/"), ValueError, "invalid path: no basename in /"),
    ]
    for args, exc, message in cases:
        await raises(ws.rename(*args), exc, message)
    assert await names(ws) == ["a", "f", "full"] and feed(db) == events


# ---- symlink and readlink ----------------------------------------------------------------------


async def test_symlink_stores_any_target_and_reads_it_back(ws, db):
    await ws.mkdir_p("/a")
    for target, link in [("", "/e"), ("../nowhere", "/rel"), ("/a", "/a/l/")]:
        assert await ws.symlink(target, link) is None
    assert await ws.readlink("/e") == ""
    assert await ws.readlink("/rel") == "../nowhere"
    assert await ws.readlink("/a/l") == "/a"
    st = await ws.stat("/a/l")
    assert list(st) == INODE_KEYS
    assert (st["kind"], st["mode"], st["nlink"], st["size"], st["content"], st["uid"],
            st["gid"]) == ("symlink", 0o120777, 1, 0, None, 0, 0)
    assert feed(db)[1:] == [
        ("symlink", "/e", "", None, None, "main"),
        ("symlink", "/rel", "../nowhere", None, None, "main"),
        ("symlink", "/a/l/", "/a", None, None, "main"),
    ]


async def test_symlink_and_readlink_errors(ws, db):
    await ws.write("/f", b"x")
    await ws.mkdir_p("/d")
    await ws.symlink("/d", "/link")
    events = feed(db)
    for existing in ("/f", "/d", "/link"):
        await raises(ws.symlink("t", existing), FileExistsError, f"already exists: {existing}")
    await raises(ws.symlink("t", "/"), ValueError, "invalid path: no basename in /")
    await raises(ws.symlink("t", "/nope/l"), FileNotFoundError, "not found: /nope/l")
    for path in ("/f", "/d", "/"):
        await raises(ws.readlink(path), ValueError, f"invalid argument: {path} is not a symlink")
    await raises(ws.readlink("/link/x"), FileNotFoundError, "not found: /link/x")
    assert await ws.readlink("/link") == "/d" and feed(db) == events


# ---- link, chmod, chown ------------------------------------------------------------------------


async def test_link_gives_a_second_name(ws, db):
    await ws.write("/a", b"one")
    await ws.mkdir_p("/d")
    linked = await ws.link("/a", "/d/b")
    assert list(linked) == INODE_KEYS
    assert linked["ino"] == (await ws.stat("/d/b"))["ino"] == (await ws.stat("/a"))["ino"]
    assert linked["nlink"] == 2
    await ws.write("/d/b", b"two")
    assert await ws.read("/a") == b"two"
    await ws.symlink("/a", "/sym")
    assert (await ws.link("/sym", "/sym2"))["kind"] == "symlink"
    assert await ws.readlink("/sym2") == "/a"
    assert [e[0] for e in feed(db)] == ["write", "mkdir", "write", "symlink"]  # links append none


async def test_link_errors(ws):
    await ws.write("/a", b"x")
    await ws.write("/file", b"x")
    await ws.mkdir_p("/dir")
    dir_ino = (await ws.stat("/dir"))["ino"]
    file_ino = (await ws.stat("/file"))["ino"]
    cases = [
        (("/dir", "/dir2"), PermissionError,
         f"denied: hard links to directories are not allowed (ino {dir_ino})"),
        (("/a", "/a"), FileExistsError, "already exists: a"),
        (("/a", "b"), ValueError, '"b" is not an absolute path to a name'),
        (("/a", "/"), ValueError, '"/" is not an absolute path to a name'),
        (("/a", "/nodir/b"), FileNotFoundError, "not found: /nodir"),
        (("/a", "/file/b"), NotADirectoryError, f"not a directory: ino {file_ino}"),
        (("/a", "/dir/.."), ValueError, 'invalid path: invalid path component: ".."'),
        (("/absent", "b"), FileNotFoundError, "not found: /absent"),
        (("/absent", "/nodir/b"), FileNotFoundError, "not found: /absent"),
    ]
    for args, exc, message in cases:
        await raises(ws.link(*args), exc, message)
    assert (await ws.stat("/a"))["nlink"] == 1
    assert await ws.ls("/dir") == []


async def test_chmod_replaces_only_the_permission_bits(ws):
    await ws.write("/f", b"x")
    await ws.mkdir_p("/d")
    assert (await ws.chmod("/f", 0o100755))["mode"] == 0o100755
    assert (await ws.chmod("/f", 0o170644))["mode"] == 0o100644
    assert (await ws.chmod("/d", 0o7777))["mode"] == 0o47777
    assert (await ws.chmod(mode=0o700, path="/d"))["mode"] == 0o40700


async def test_chown_changes_each_half_only_when_given(ws, db):
    await ws.write("/f", b"x")
    sql(db, "UPDATE inode SET ctime = 5 WHERE ino = ?", (await ws.stat("/f"))["ino"])
    st = await ws.chown("/f")
    assert (st["uid"], st["gid"]) == (0, 0) and st["ctime"] > 5
    st = await ws.chown("/f", gid=20)
    assert (st["uid"], st["gid"]) == (0, 20)
    st = await ws.chown("/f", 1000, None)
    assert (st["uid"], st["gid"]) == (1000, 20)
    assert (await ws.chown("/f", uid=(1 << 32) - 1))["uid"] == (1 << 32) - 1
    assert [e[0] for e in feed(db)] == ["write"]


async def test_mode_and_owner_conversion_errors_raise_at_the_call(ws):
    cases = [
        (lambda: ws.chmod("/f", -1), OverflowError, "mode",
         "out of range integral type conversion attempted"),
        (lambda: ws.chmod("/f", 1 << 32), OverflowError, "mode",
         "out of range integral type conversion attempted"),
        (lambda: ws.chown("/f", uid=-1), OverflowError, "uid",
         "out of range integral type conversion attempted"),
        (lambda: ws.chown("/f", gid=1 << 70), OverflowError, "gid", None),
        (lambda: ws.chmod("/f", 1.5), TypeError, "mode", None),
        (lambda: ws.chmod(b"/f", 0), TypeError, "path", None),
    ]
    for call, exc, note, message in cases:
        with pytest.raises(exc) as e:
            call()
        assert e.value.__notes__ == [f"while processing '{note}'"]
        if message is not None:
            assert str(e.value) == message


async def test_chmod_chown_of_missing_paths(ws):
    await raises(ws.chmod("/nope", 0o644), FileNotFoundError, "not found: /nope")
    await raises(ws.chown("/nope", 1, 1), FileNotFoundError, "not found: /nope")
    await raises(ws.chmod("x", 0), ValueError, "invalid path: path must be absolute: x")
