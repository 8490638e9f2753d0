import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import urllib.parse
import uuid

import pytest

PG_URL = os.environ.get("VANTREL_TEST_PG_URL") or None


@pytest.fixture(scope="session")
def testing():
    """The test extension: the module's bridge, binder and error mapping behind small helpers."""
    return pytest.importorskip("_vantrel_testing")


# ---- The metadata backends the workspace suites run on ------------------------------------------


def is_postgres(db):
    return db.startswith(("postgresql://", "postgres://"))


def with_database(url, name):
    """url naming the database name instead of its own."""
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request):
    """The metadata backend: a SQLite file, or PostgreSQL on the server scripts/services starts."""
    if request.param == "postgres" and PG_URL is None:
        pytest.skip("VANTREL_TEST_PG_URL is unset (start scripts/services first)")
    return request.param


def create_database():
    psycopg = pytest.importorskip("psycopg")
    name = "vantrel_py_" + uuid.uuid4().hex[:16]
    with psycopg.connect(PG_URL, autocommit=True) as c:
        c.execute(f'CREATE DATABASE "{name}"')
    return name


def drop_database(name):
    import psycopg

    with psycopg.connect(PG_URL, autocommit=True) as c:
        c.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.fixture
def db(backend, tmp_path):
    """Where the workspace's metadata lives: the path of a SQLite file, or the connection string of
    a fresh PostgreSQL database of this test's own (dropped afterwards)."""
    if backend == "sqlite":
        yield str(tmp_path / "ws.db")
        return
    name = create_database()
    try:
        yield with_database(PG_URL, name)
    finally:
        drop_database(name)


@pytest.fixture
def pg():
    """The connection string of a fresh PostgreSQL database of this test's own (dropped
    afterwards); the test is skipped where no PostgreSQL runs."""
    if PG_URL is None:
        pytest.skip("VANTREL_TEST_PG_URL is unset (start scripts/services first)")
    name = create_database()
    try:
        yield with_database(PG_URL, name)
    finally:
        drop_database(name)


def open_ws(db, cas_dir):
    """The opener over db's backend with a local content directory; returns its awaitable."""
    from vantrel import Workspace

    if is_postgres(db):
        return Workspace.open_pg(db, str(cas_dir))
    return Workspace.open_local(db, str(cas_dir))


@pytest.fixture
async def ws(db, tmp_path):
    """A workspace on db's backend with a local content directory (a suite may have its own)."""
    return await open_ws(db, tmp_path / "cas")


def sql(db, query, *args):
    """Runs one statement (placeholders written ?) on db's database; every row it returns."""
    if not is_postgres(db):
        with sqlite3.connect(db) as c:
            cur = c.execute(query, args)
            return cur.fetchall()
    import psycopg

    query = query.replace("%", "%%").replace("?", "%s")
    with psycopg.connect(db, autocommit=True) as c:
        cur = c.execute(query, args)
        return cur.fetchall() if cur.description else []


def feed(db):
    """The change feed's rows, oldest first."""
    return sql(
        db,
        "SELECT kind, path, detail, actor_id, session_id, branch FROM fs_event ORDER BY seq",
    )


# ---- A yjs client of reference, driven over the node peer of tests/peers -------------------------

YJS_PEER = pathlib.Path(__file__).resolve().parents[2] / "tests" / "peers" / "yjs_peer.mjs"


@pytest.fixture
def node():
    """Calls the node yjs peer: node(op=..., **args) is its answer (the test fails on an error)."""
    if shutil.which("node") is None or not (YJS_PEER.parent / "node_modules").is_dir():
        pytest.skip("node or the yjs packages of tests/peers are missing")
    proc = subprocess.Popen(["node", str(YJS_PEER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)

    def call(**cmd):
        proc.stdin.write(json.dumps(cmd) + "\n")
        proc.stdin.flush()
        # yjs logs a line of its own when a client meets its own id in another's update (and
        # takes a new one): the answer is the next JSON line.
        line = proc.stdout.readline()
        while line and not line.startswith("{"):
            line = proc.stdout.readline()
        answer = json.loads(line)
        assert "error" not in answer, (cmd, answer)
        return answer

    yield call
    call(op="quit")
    proc.wait()


def varuint(n):
    """n as the protocol's variable-length unsigned integer."""
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def varuints(data):
    """The protocol's variable-length unsigned integers data holds, one after another."""
    at = 0
    while at < len(data):
        n = shift = 0
        while True:
            byte = data[at]
            at += 1
            n |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        yield n


def update_message(update):
    """update as a y-sync update message (its length a var-uint ahead of it)."""
    return b"\x00\x02" + varuint(len(update)) + update


def deleted_range(client, clock, length):
    """One deletion of `length` clocks of `client` from `clock` on."""
    return update_message(bytes(varuint(0) + varuint(1) + varuint(client) + varuint(1) +
                                varuint(clock) + varuint(length)))


def a_run(client, text):
    """`client`'s first letters, at the start of the text."""
    return update_message(varuint(1) + varuint(1) + varuint(client) + varuint(0) + bytes([4])
                          + varuint(1) + varuint(7) + b"content" + varuint(len(text))
                          + text.encode() + varuint(0))
