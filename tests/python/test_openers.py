"""The openers over packed, encrypted, cached and object-store stacks, end to end against the
S3 (moto) and GCS emulators that scripts/services starts; the object-store cases skip without
them. Every test works under its own key prefix: test processes share the buckets."""

import json
import os
import pathlib
import urllib.parse
import urllib.request
import uuid

import pytest

from vantrel import CacheConfig, GcsConfig, S3Config, VantrelError, Workspace

SMALL = b"small body\n"
BIG = os.urandom(600 << 10)  # several chunks (64 KiB on average)
WRONG_PASSPHRASE = (
    "invalid argument: wrong passphrase: the key check of this encrypted store does not match"
)
HALF_KEY_PAIR = (
    "invalid argument: S3 configuration has only one half of the static key pair: set both "
    "access_key_id and secret_access_key, or neither"
)


# ---- The emulated buckets, seen from outside the store ------------------------------------


class S3Bucket:
    def __init__(self):
        endpoint = os.environ.get("VANTREL_TEST_S3_ENDPOINT")
        if not endpoint:
            pytest.skip("VANTREL_TEST_S3_ENDPOINT unset (scripts/services)")
        boto3 = pytest.importorskip("boto3")
        self.bucket = os.environ.get("VANTREL_TEST_S3_BUCKET", "vantrel-test")
        self.region = os.environ.get("VANTREL_TEST_S3_REGION", "us-east-1")
        self.endpoint = endpoint
        self.prefix = f"t-{uuid.uuid4().hex}"
        self.s3 = boto3.client(
            "s3", endpoint_url=endpoint, region_name=self.region,
            aws_access_key_id="testing", aws_secret_access_key="testing",
        )

    def cfg(self, **changes):
        fields = dict(
            endpoint=self.endpoint, allow_http=True, access_key_id="testing",
            secret_access_key="testing", prefix=self.prefix,
        )
        fields.update(changes)
        return S3Config(self.bucket, self.region, **fields)

    def keys(self, under):
        pages = self.s3.get_paginator("list_objects_v2").paginate(Bucket=self.bucket, Prefix=under)
        return [o["Key"] for page in pages for o in page.get("Contents", [])]

    def get(self, key):
        return self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()

    def put(self, key, data):
        self.s3.put_object(Bucket=self.bucket, Key=key, Body=data)

    def delete(self, key):
        self.s3.delete_object(Bucket=self.bucket, Key=key)


class GcsBucket:
    def __init__(self, monkeypatch):
        host = os.environ.get("VANTREL_TEST_GCS_EMULATOR")
        if not host:
            pytest.skip("VANTREL_TEST_GCS_EMULATOR unset (scripts/services)")
        monkeypatch.setenv("STORAGE_EMULATOR_HOST", host)
        self.base = f"http://{host}"
        self.bucket = os.environ.get("VANTREL_TEST_GCS_BUCKET", "vantrel-test")
        self.prefix = f"t-{uuid.uuid4().hex}"

    def cfg(self, **changes):
        fields = dict(prefix=self.prefix, allow_http=True)
        fields.update(changes)
        return GcsConfig(self.bucket, **fields)

    def _call(self, method, path, data=None):
        req = urllib.request.Request(self.base + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read()

    def _object(self, key):
        return f"/storage/v1/b/{self.bucket}/o/{urllib.parse.quote(key, safe='')}"

    def keys(self, under):
        query = urllib.parse.urlencode({"prefix": under})
        listing = json.loads(self._call("GET", f"/storage/v1/b/{self.bucket}/o?{query}"))
        return [o["name"] for o in listing.get("items", [])]

    def get(self, key):
        return self._call("GET", self._object(key) + "?alt=media")

    def put(self, key, data):
        query = urllib.parse.urlencode({"uploadType": "media", "name": key})
        self._call("POST", f"/upload/storage/v1/b/{self.bucket}/o?{query}", data)

    def delete(self, key):
        self._call("DELETE", self._object(key))


@pytest.fixture(params=["s3", "gcs"])
def bucket(request, monkeypatch):
    return S3Bucket() if request.param == "s3" else GcsBucket(monkeypatch)


def local_objects(root):
    """The objects a local directory store holds, by file name."""
    return {p.name: p.read_bytes() for p in pathlib.Path(root, "objects").rglob("*") if p.is_file()}


# ---- Every stack end to end ------------------------------------------------------------------

# name: (opener, arguments after db_path built from the temporary directory and the bucket)
STACKS = {
    "local_packed": ("open_local_packed", lambda t, b: (str(t / "data"), str(t / "index"))),
    "local_encrypted": ("open_local_encrypted", lambda t, b: (str(t / "cas"), "pass phrase")),
    "s3": ("open_s3", lambda t, b: (b.cfg(),)),
    "s3_packed": ("open_s3_packed", lambda t, b: (b.cfg(), str(t / "index"))),
    "s3_cached": ("open_s3_cached", lambda t, b: (b.cfg(), CacheConfig(str(t / "cache")))),
    "s3_encrypted": ("open_s3_encrypted", lambda t, b: (b.cfg(), "pass phrase")),
    "gcs": ("open_gcs", lambda t, b: (b.cfg(),)),
    "gcs_packed": ("open_gcs_packed", lambda t, b: (b.cfg(), str(t / "index"))),
    "gcs_cached": ("open_gcs_cached", lambda t, b: (b.cfg(), CacheConfig(str(t / "cache")))),
    "gcs_encrypted": ("open_gcs_encrypted", lambda t, b: (b.cfg(), "pass phrase")),
    # The same stacks with their metadata in PostgreSQL.
    "pg": ("open_pg", lambda t, b: (str(t / "cas"),)),
    "pg_s3": ("open_pg_s3", lambda t, b: (b.cfg(),)),
    "pg_s3_packed": ("open_pg_s3_packed", lambda t, b: (b.cfg(), str(t / "index"))),
    "pg_s3_cached": ("open_pg_s3_cached", lambda t, b: (b.cfg(), CacheConfig(str(t / "cache")))),
    "pg_s3_encrypted": ("open_pg_s3_encrypted", lambda t, b: (b.cfg(), "pass phrase")),
    "pg_gcs": ("open_pg_gcs", lambda t, b: (b.cfg(),)),
    "pg_gcs_packed": ("open_pg_gcs_packed", lambda t, b: (b.cfg(), str(t / "index"))),
    "pg_gcs_cached": ("open_pg_gcs_cached", lambda t, b: (b.cfg(), CacheConfig(str(t / "cache")))),
    "pg_gcs_encrypted": ("open_pg_gcs_encrypted", lambda t, b: (b.cfg(), "pass phrase")),
}


@pytest.mark.parametrize("stack", list(STACKS))
async def test_write_read_list_and_reopen(stack, tmp_path, monkeypatch, request):
    opener, make_args = STACKS[stack]
    remote = None
    content = stack.removeprefix("pg_")
    if content.startswith("s3"):
        remote = S3Bucket()
    elif content.startswith("gcs"):
        remote = GcsBucket(monkeypatch)
    if stack.startswith("pg"):
        db = request.getfixturevalue("pg")
    else:
        db = str(tmp_path / "meta" / "ws.db")
    args = make_args(tmp_path, remote)

    ws = await getattr(Workspace, opener)(db, *args)
    assert type(ws) is Workspace
    assert ws.is_postgres() is stack.startswith("pg")
    assert (await ws.workspace("other")).is_postgres() is stack.startswith("pg")
    await ws.write("/small.txt", SMALL)
    await ws.write("/big.bin", BIG)
    await ws.write("/empty", b"")
    assert await ws.read("/small.txt") == SMALL
    assert await ws.read("/big.bin") == BIG
    assert sorted(e["name"] for e in await ws.ls("/")) == ["big.bin", "empty", "small.txt"]
    del ws

    again = await getattr(Workspace, opener)(db, *make_args(tmp_path, remote))
    assert await again.read("/big.bin") == BIG
    assert await again.read("/small.txt") == SMALL
    assert await again.read("/empty") == b""
    assert await again.read_range("/big.bin", 300_000, 10) == BIG[300_000:300_010]
    assert (await again.stat("/big.bin"))["size"] == len(BIG)


# ---- Packed stacks: packs in the data store, locators in the index directory --------------


def assert_packs(objects):
    assert objects and all(o.endswith(b"VNTP\x01") for o in objects)


def assert_locators(index_dir):
    locators = local_objects(index_dir).values()
    assert locators and all(len(o) == 46 and o.startswith(b"VNTI") for o in locators)


async def test_local_packed_keeps_packs_in_data_dir_and_locators_in_index_dir(tmp_path):
    data, index = tmp_path / "data", tmp_path / "index"
    ws = await Workspace.open_local_packed(str(tmp_path / "ws.db"), str(data), str(index))
    await ws.write("/big.bin", BIG)
    await ws.write("/small.txt", SMALL)
    packs = local_objects(data)
    assert_packs(packs.values())
    assert len(packs) < len(local_objects(index))  # many chunks, few packs
    assert_locators(index)


async def test_object_store_packed_keeps_packs_in_the_bucket(bucket, tmp_path):
    opener = "open_s3_packed" if isinstance(bucket, S3Bucket) else "open_gcs_packed"
    index = tmp_path / "index"
    ws = await getattr(Workspace, opener)(str(tmp_path / "ws.db"), bucket.cfg(), str(index))
    await ws.write("/big.bin", BIG)
    assert_packs([bucket.get(k) for k in bucket.keys(bucket.prefix + "/")])
    assert_locators(index)


# ---- Encrypted stacks ------------------------------------------------------------------------


async def test_local_encrypted_seals_at_rest_and_refuses_another_passphrase(tmp_path):
    db, cas = str(tmp_path / "ws.db"), str(tmp_path / "cas")
    ws = await Workspace.open_local_encrypted(db, cas, "right")
    await ws.write("/small.txt", SMALL)
    await ws.write("/big.bin", BIG)
    stored = local_objects(cas).values()
    assert stored and not any(SMALL in o or BIG[:4096] in o for o in stored)
    assert len((tmp_path / "cas" / "keysalt").read_bytes()) == 16

    with pytest.raises(ValueError) as e:
        await Workspace.open_local_encrypted(db, cas, "wrong")
    assert str(e.value) == WRONG_PASSPHRASE
    assert len(local_objects(cas)) == len(stored)  # nothing written under the wrong key

    again = await Workspace.open_local_encrypted(db, cas, "right")
    assert await again.read("/big.bin") == BIG


async def test_object_store_encrypted_seals_at_rest_and_refuses_another_passphrase(
    bucket, tmp_path
):
    opener = "open_s3_encrypted" if isinstance(bucket, S3Bucket) else "open_gcs_encrypted"
    db = str(tmp_path / "ws.db")
    ws = await getattr(Workspace, opener)(db, bucket.cfg(), "right")
    await ws.write("/small.txt", SMALL)
    stored = [bucket.get(k) for k in bucket.keys(bucket.prefix + "/")]
    assert stored and not any(SMALL in o for o in stored)
    assert len(bucket.get(bucket.prefix + "-meta/keysalt")) == 16

    with pytest.raises(ValueError) as e:
        await getattr(Workspace, opener)(db, bucket.cfg(), "wrong")
    assert str(e.value) == WRONG_PASSPHRASE
    again = await getattr(Workspace, opener)(db, bucket.cfg(), "right")
    assert await again.read("/small.txt") == SMALL


async def test_without_its_key_check_a_stored_object_proves_the_passphrase(tmp_path):
    db, cas = str(tmp_path / "ws.db"), str(tmp_path / "cas")
    ws = await Workspace.open_local_encrypted(db, cas, "right")
    await ws.write("/small.txt", SMALL)
    del ws
    keycheck = tmp_path / "cas" / "keycheck"
    keycheck.unlink()
    stored = local_objects(cas)

    with pytest.raises(ValueError) as e:
        await Workspace.open_local_encrypted(db, cas, "wrong")
    assert str(e.value) == (
        "invalid argument: wrong passphrase: no stored object of this encrypted store opens "
        "under it"
    )
    assert not keycheck.exists() and local_objects(cas) == stored

    again = await Workspace.open_local_encrypted(db, cas, "right")
    assert keycheck.is_file()
    assert await again.read("/small.txt") == SMALL


ENCRYPTED_STORE = (
    "invalid argument: the content store is encrypted: open it with an encrypted opener and its "
    "passphrase"
)
UNENCRYPTED_OBJECTS = (
    "invalid argument: the content store holds unencrypted objects: encryption cannot start in it"
)


async def test_plain_and_encrypted_openers_refuse_each_others_stores(tmp_path):
    enc, plain = str(tmp_path / "enc"), str(tmp_path / "plain")
    ws = await Workspace.open_local_encrypted(str(tmp_path / "e.db"), enc, "pass")
    await ws.write("/small.txt", SMALL)
    ws = await Workspace.open_local(str(tmp_path / "p.db"), plain)
    await ws.write("/small.txt", SMALL)
    before = local_objects(enc), local_objects(plain)

    for call in (
        lambda: Workspace.open_local(str(tmp_path / "x.db"), enc),
        lambda: Workspace.open_local_packed(str(tmp_path / "y.db"), enc, str(tmp_path / "i")),
    ):
        with pytest.raises(ValueError) as e:
            await call()
        assert str(e.value) == ENCRYPTED_STORE
    with pytest.raises(ValueError) as e:
        await Workspace.open_local_encrypted(str(tmp_path / "z.db"), plain, "pass")
    assert str(e.value) == UNENCRYPTED_OBJECTS
    assert (local_objects(enc), local_objects(plain)) == before
    assert not (tmp_path / "plain" / "keysalt").exists()


async def test_plain_object_store_openers_refuse_an_encrypted_prefix(bucket, tmp_path):
    kind = "s3" if isinstance(bucket, S3Bucket) else "gcs"
    opener = getattr(Workspace, f"open_{kind}_encrypted")
    ws = await opener(str(tmp_path / "e.db"), bucket.cfg(), "p")
    await ws.write("/small.txt", SMALL)
    for opener, extra in (
        ("", ()),
        ("_packed", (str(tmp_path / "index"),)),
        ("_cached", (CacheConfig(str(tmp_path / "cache")),)),
    ):
        with pytest.raises(ValueError) as e:
            await getattr(Workspace, f"open_{kind}{opener}")(
                str(tmp_path / f"p{opener}.db"), bucket.cfg(), *extra
            )
        assert str(e.value) == ENCRYPTED_STORE


# ---- Cached stacks ---------------------------------------------------------------------------


async def test_cached_read_fills_the_cache_and_is_served_from_it(bucket, tmp_path):
    opener = "open_s3_cached" if isinstance(bucket, S3Bucket) else "open_gcs_cached"
    db = str(tmp_path / "ws.db")
    writer = await getattr(Workspace, opener)(db, bucket.cfg(), CacheConfig(str(tmp_path / "w")))
    await writer.write("/big.bin", BIG)

    cache = tmp_path / "missing" / "cache"  # created, with its parents
    reader = await getattr(Workspace, opener)(db, bucket.cfg(), CacheConfig(str(cache)))
    assert local_objects(cache) == {}
    assert await reader.read("/big.bin") == BIG
    cached = local_objects(cache)
    remote_keys = bucket.keys(bucket.prefix + "/")
    assert len(cached) == len(remote_keys) > 1
    assert sum(map(len, cached.values())) >= len(BIG)

    # With the bucket emptied, only the cache can answer.
    for key in remote_keys:
        bucket.delete(key)
    assert await reader.read("/big.bin") == BIG
    assert await reader.read_range("/big.bin", 5, 7) == BIG[5:12]
    cold = await getattr(Workspace, opener)(db, bucket.cfg(), CacheConfig(str(tmp_path / "c")))
    with pytest.raises(FileNotFoundError):
        await cold.read("/big.bin")

    # A reopen over the filled cache indexes it and trims it to the bound before resolving.
    trimmed = await getattr(Workspace, opener)(
        db, bucket.cfg(), CacheConfig(str(cache), max_bytes=0, min_free_bytes=0)
    )
    assert len(local_objects(cache)) == 1
    del trimmed


# ---- Verification on read --------------------------------------------------------------------


async def test_object_store_stacks_verify_what_they_read(bucket, tmp_path):
    opener = "open_s3" if isinstance(bucket, S3Bucket) else "open_gcs"
    ws = await getattr(Workspace, opener)(str(tmp_path / "ws.db"), bucket.cfg())
    await ws.write("/small.txt", SMALL)
    (key,) = [k for k in bucket.keys(bucket.prefix + "/") if bucket.get(k) == SMALL]
    bucket.put(key, b"tampered body\n")
    with pytest.raises(VantrelError):
        await ws.read("/small.txt")


# Every stack: one damaged stored object fails every read as corrupt, is taken out of service, and
# a write of the same bytes stores a good copy again.

BODY = b"a body to damage and mend\n" * 40
SEALED = len(BODY) + 16  # an encrypted store's object: ciphertext and tag


class LocalDir:
    """A local directory store seen from outside, with the bucket views' methods."""

    def __init__(self, root):
        self.root = pathlib.Path(root)

    def keys(self, under=""):
        return [str(p) for p in (self.root / "objects").rglob("*") if p.is_file()]

    def get(self, key):
        return pathlib.Path(key).read_bytes()

    def put(self, key, data):
        pathlib.Path(key).chmod(0o644)
        pathlib.Path(key).write_bytes(data)


DAMAGE_STACKS = {
    # name: (opener, arguments after db_path, where the objects lie, where a damaged copy is kept)
    "local": ("open_local", lambda t, b, c: (str(t / "cas"),), "cas", "cas"),
    "local_packed": (
        "open_local_packed", lambda t, b, c: (str(t / "data"), str(t / "index")), "data", "index"
    ),
    "local_encrypted": (
        "open_local_encrypted", lambda t, b, c: (str(t / "cas"), "pass phrase"), "cas", "cas"
    ),
    "s3": ("open_s3", lambda t, b, c: (b.cfg(),), "bucket", "bucket"),
    "s3_packed": ("open_s3_packed", lambda t, b, c: (b.cfg(), str(t / "index")), "bucket", "index"),
    "s3_encrypted": ("open_s3_encrypted", lambda t, b, c: (b.cfg(), "pass"), "bucket", "bucket"),
    "s3_cached": (
        "open_s3_cached", lambda t, b, c: (b.cfg(), CacheConfig(str(t / c))), "bucket", "bucket"
    ),
    "gcs": ("open_gcs", lambda t, b, c: (b.cfg(),), "bucket", "bucket"),
    "gcs_packed": (
        "open_gcs_packed", lambda t, b, c: (b.cfg(), str(t / "index")), "bucket", "index"
    ),
    "gcs_encrypted": ("open_gcs_encrypted", lambda t, b, c: (b.cfg(), "pass"), "bucket", "bucket"),
    "gcs_cached": (
        "open_gcs_cached", lambda t, b, c: (b.cfg(), CacheConfig(str(t / c))), "bucket", "bucket"
    ),
}

READS = {
    "read": lambda ws, t: ws.read("/a.txt"),
    "read_range": lambda ws, t: ws.read_range("/a.txt", 3, 10),
    "read_to_path": lambda ws, t: ws.read_to_path("/a.txt", str(t / "out.txt")),
}


def damage_one(view, under):
    """Flips one bit of the one stored object that holds BODY (or its sealed form)."""
    found = []
    for key in view.keys(under):
        data = view.get(key)
        at = data.find(BODY)
        if at < 0 and len(data) == SEALED:
            at = 0
        if at >= 0:
            found.append((key, data, at + 5))
    assert len(found) == 1, [k for k, _, _ in found]
    key, data, at = found[0]
    view.put(key, data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1 :])


def damaged_copies(view, under):
    return [k for k in view.keys(under) if ".damaged" in k]


@pytest.mark.parametrize("read", list(READS))
@pytest.mark.parametrize("stack", list(DAMAGE_STACKS))
async def test_a_damaged_object_fails_reads_and_a_rewrite_mends_it(
    stack, read, tmp_path, monkeypatch
):
    opener, make_args, objects_at, kept_at = DAMAGE_STACKS[stack]
    remote = None
    if stack.startswith("s3"):
        remote = S3Bucket()
    elif stack.startswith("gcs"):
        remote = GcsBucket(monkeypatch)
    db = str(tmp_path / "ws.db")
    views = {"bucket": remote}
    for name in ("cas", "data", "index"):
        views[name] = LocalDir(tmp_path / name)
    under = remote.prefix if remote else ""

    async def open_(cache):
        return await getattr(Workspace, opener)(db, *make_args(tmp_path, remote, cache))

    ws = await open_("cache1")
    await ws.write("/a.txt", BODY)
    damage_one(views[objects_at], under + "/")
    assert damaged_copies(views[kept_at], under) == []

    reader = await open_("cache2")  # a cached stack must not answer from the writer's cache
    with pytest.raises(VantrelError) as e:
        await READS[read](reader, tmp_path)
    assert str(e.value).startswith("corrupt object: "), str(e.value)
    assert len(damaged_copies(views[kept_at], under)) == 1  # out of service, kept aside

    await reader.write("/b.txt", BODY)
    assert await reader.read("/a.txt") == BODY
    assert await reader.read_range("/a.txt", 3, 10) == BODY[3:13]
    assert await reader.read_to_path("/a.txt", str(tmp_path / "good.txt")) == len(BODY)
    assert (tmp_path / "good.txt").read_bytes() == BODY


# ---- Argument errors -------------------------------------------------------------------------


def bad_calls(t):
    s3, gcs, cache = S3Config("b", "r"), GcsConfig("b"), CacheConfig(str(t / "cache"))
    return [
        ("open_s3", (gcs,)),
        ("open_gcs", (s3,)),
        ("open_s3_packed", (cache, str(t / "i"))),
        ("open_s3_packed", (s3, t / "i")),
        ("open_s3_cached", (s3, str(t / "cache"))),
        ("open_gcs_cached", (gcs, s3)),
        ("open_gcs_encrypted", (gcs, b"pass")),
        ("open_local_packed", (str(t / "d"), None)),
        ("open_local_encrypted", (str(t / "c"), 7)),
    ]


async def test_wrong_argument_types_raise_at_the_call_and_create_nothing(tmp_path):
    for opener, args in bad_calls(tmp_path):
        with pytest.raises(TypeError):
            getattr(Workspace, opener)(str(tmp_path / "meta" / "ws.db"), *args)
    with pytest.raises(TypeError):
        Workspace.open_s3(tmp_path / "ws.db", S3Config("b", "r"))
    assert list(tmp_path.iterdir()) == []


async def test_argument_messages_name_the_opener(tmp_path):
    with pytest.raises(TypeError) as e:
        Workspace.open_s3_cached(str(tmp_path / "ws.db"), S3Config("b", "r"))
    assert str(e.value) == (
        "Workspace.open_s3_cached() missing 1 required positional argument: 'cache'"
    )
    with pytest.raises(TypeError) as e:
        Workspace.open_gcs(str(tmp_path / "ws.db"), cfg=S3Config("b", "r"))
    assert "'S3Config' object is not an instance of 'GcsConfig'" in str(e.value)
    assert "while processing 'cfg'" in getattr(e.value, "__notes__", ["while processing 'cfg'"])


@pytest.mark.parametrize("half", [dict(access_key_id="id"), dict(secret_access_key="secret")])
async def test_half_a_static_key_pair_is_refused_after_the_database_exists(half, tmp_path):
    db = tmp_path / "meta" / "ws.db"
    cfg = S3Config("b", "r", endpoint="http://127.0.0.1:9", allow_http=True, **half)
    for call in (
        lambda: Workspace.open_s3(str(db), cfg),
        lambda: Workspace.open_s3_packed(str(db), cfg, str(tmp_path / "index")),
        lambda: Workspace.open_s3_cached(str(db), cfg, CacheConfig(str(tmp_path / "cache"))),
        lambda: Workspace.open_s3_encrypted(str(db), cfg, "pass"),
    ):
        with pytest.raises(ValueError) as e:
            await call()
        assert str(e.value) == HALF_KEY_PAIR
    assert db.is_file()
    # The store failed before anything was built over it.
    assert not (tmp_path / "index").exists() and not (tmp_path / "cache").exists()


async def test_settings_the_client_refuses_fail_as_backend_errors(tmp_path, monkeypatch):
    monkeypatch.setenv("STORAGE_EMULATOR_HOST", "127.0.0.1:9")
    db = tmp_path / "ws.db"
    for call in (
        lambda: Workspace.open_s3(str(db), S3Config("", "r")),
        lambda: Workspace.open_gcs(str(db), GcsConfig("")),
    ):
        with pytest.raises(VantrelError) as e:
            await call()
        assert "bucket name is empty" in str(e.value)
    assert db.is_file()


# ---- PostgreSQL openers ----------------------------------------------------------------------


async def test_pg_openers_build_content_in_their_order_and_fail_on_a_bad_connection_string(
        tmp_path):
    cfg = S3Config("b", "r", endpoint="http://127.0.0.1:9", allow_http=True, access_key_id="id")
    # open_pg opens its content directory first; the others refuse the string before any
    # content store exists (here the half key pair would otherwise be the error).
    for call in (
        lambda: Workspace.open_pg("not a connection string", str(tmp_path / "cas")),
        lambda: Workspace.open_pg_s3_packed("postgresql://h/db?sslmode=bogus", cfg,
                                            str(tmp_path / "index")),
        lambda: Workspace.open_pg_s3_cached("postgresql://h/db?sslmode=bogus", cfg,
                                            CacheConfig(str(tmp_path / "cache"))),
    ):
        with pytest.raises(VantrelError) as e:
            await call()
        assert "metadata" in str(e.value)
    assert (tmp_path / "cas" / "objects").is_dir()
    assert not (tmp_path / "index").exists() and not (tmp_path / "cache").exists()
    with pytest.raises(ValueError) as e:
        await Workspace.open_pg("postgresql://h/db\0x", str(tmp_path / "cas"))
    assert str(e.value) == "invalid argument: connection string holds a NUL byte"


async def test_pg_handles_of_one_database_share_its_tree(pg, tmp_path):
    one = await Workspace.open_pg(pg, str(tmp_path / "cas"))
    two = await Workspace.open_pg(pg, str(tmp_path / "cas"))
    await one.write("/a", b"from one")
    assert await two.read("/a") == b"from one"
    team = await two.workspace("team")
    await team.write("/t", b"t")
    assert await (await one.workspace("team")).read("/t") == b"t"
    assert await one.workspaces() == ["default", "team"]
