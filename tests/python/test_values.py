"""WriteCtx, WriteOutcome, Scope and the object-store and cache configuration classes."""

import pytest

from vantrel import _vantrel
from vantrel._vantrel import CacheConfig, GcsConfig, S3Config, Scope, WriteCtx


def test_write_ctx():
    a = WriteCtx.actor(5)
    assert (a.actor_id, a.session_id, repr(a)) == (5, None, "WriteCtx(actor=5, session=None)")
    s = WriteCtx.session(actor=5, session=9)
    assert (s.actor_id, s.session_id, repr(s)) == (5, 9, "WriteCtx(actor=5, session=Some(9))")
    assert repr(WriteCtx.actor(-(2**63))) == f"WriteCtx(actor={-(2**63)}, session=None)"
    with pytest.raises(AttributeError):
        a.actor_id = 6


def test_write_ctx_argument_errors():
    with pytest.raises(TypeError) as e:
        WriteCtx.actor("5")
    assert e.value.__notes__ == ["while processing 'actor'"]
    with pytest.raises(OverflowError):
        WriteCtx.actor(2**63)
    with pytest.raises(OverflowError) as e:
        WriteCtx.session(1, -(2**64))
    assert e.value.__notes__ == ["while processing 'session'"]


async def test_write_ctx_is_copied_into_a_call(testing):
    assert await testing.ctx_actor(WriteCtx.session(7, 1)) == 7
    with pytest.raises(TypeError):
        testing.ctx_actor(7)


def test_write_outcome(testing):
    wrote = testing.outcome()
    assert (wrote.wrote, wrote.suggestion_id, repr(wrote)) == (True, None, "WriteOutcome(wrote)")
    queued = testing.outcome(12)
    assert (queued.wrote, queued.suggestion_id) == (False, 12)
    assert repr(queued) == "WriteOutcome(proposed suggestion #12)"
    assert type(queued) is _vantrel.WriteOutcome
    assert "working tree" in _vantrel.WriteOutcome.wrote.__doc__


@pytest.mark.parametrize(
    "root, normalised",
    [(" /t/ ", "/t"), ("/t", "/t"), ("/t//", "/t"), ("/", ""), ("", ""), ("  ", ""),
     ("/a/./b", "/a/./b"), ("/a b", "/a b")],
)
def test_scope_at_normalises(root, normalised):
    s = Scope.at(root)
    assert s.root == normalised
    assert s.is_whole == (normalised == "")


@pytest.mark.parametrize(
    "root, message",
    [
        ("tenant-a", 'invalid argument: scope root must be absolute, got "tenant-a"'),
        (" t\n", 'invalid argument: scope root must be absolute, got " t\\n"'),
        ("/a/../b", "invalid path: scope root may not contain '..': \"/a/../b\""),
        ("/a/..", "invalid path: scope root may not contain '..': \"/a/..\""),
        ("/a\0b", "invalid path: scope root may not contain NUL"),
    ],
)
def test_scope_at_refusals(root, message):
    with pytest.raises(ValueError) as e:
        Scope.at(root)
    assert str(e.value) == message


def test_scope_repr_contains_resolve_require():
    whole = Scope.whole()
    assert repr(whole) == "Scope(whole)" and whole.root == "" and whole.is_whole
    assert repr(Scope.at("/")) == "Scope(whole)"
    t = Scope.at("/t")
    assert repr(t) == 'Scope(root="/t")'
    assert repr(Scope.at('/q"\\')) == 'Scope(root="/q\\"\\\\")'

    tenant = Scope.at("/tenant-a")
    assert tenant.contains("/tenant-a") and tenant.contains("/tenant-a/x")
    assert not tenant.contains("/tenant-abc") and not tenant.contains(None)
    assert whole.contains(None) and whole.contains("anything")

    assert t.resolve("notes.txt") == "/t/notes.txt"
    assert t.resolve("/") == "/t"
    assert t.resolve("") == "/t"
    assert t.resolve("a//./b/") == "/t/a//./b/"
    assert whole.resolve("x") == "/x"
    for bad in ("a/../b", "..", "/x/.."):
        with pytest.raises(ValueError) as e:
            t.resolve(bad)
        assert str(e.value) == "path may not contain '..' (refused before any lookup)"

    assert t.require("/t") is None and t.require("/t/x") is None
    with pytest.raises(FileNotFoundError) as e:
        t.require("/u")
    assert str(e.value) == "no such path in this scope" and e.value.errno is None
    with pytest.raises(FileNotFoundError):
        t.require(None)
    assert whole.require(None) is None


def test_s3_config():
    assert repr(S3Config("b", "r")) == 'S3Config(bucket="b", region="r", endpoint=None, prefix=None)'
    full = S3Config("b", "r", "http://127.0.0.1:9000", True, "AKID", "SECRET", "TOKEN", "p")
    text = repr(full)
    assert text == 'S3Config(bucket="b", region="r", endpoint=Some("http://127.0.0.1:9000"), prefix=Some("p"))'
    for secret in ("AKID", "SECRET", "TOKEN", "True", "allow_http"):
        assert secret not in text
    assert repr(S3Config(bucket="", region="r", prefix="")) == (
        'S3Config(bucket="", region="r", endpoint=None, prefix=Some(""))'
    )


def test_gcs_config():
    assert repr(GcsConfig("b")) == 'GcsConfig(bucket="b", prefix=None)'
    g = GcsConfig("b", "/key.json", '{"k": 1}', "adc", "p\tq", True)
    assert repr(g) == 'GcsConfig(bucket="b", prefix=Some("p\\tq"))'
    assert "key" not in repr(g)


def test_cache_config():
    default = "max_bytes=8589934592, min_free_bytes=2147483648"
    assert repr(CacheConfig("/c")) == f'CacheConfig(dir="/c", {default})'
    assert repr(CacheConfig("/c", None, None)) == f'CacheConfig(dir="/c", {default})'
    assert repr(CacheConfig("/é", 0, 2**64 - 1)) == (
        'CacheConfig(dir="/é", max_bytes=0, min_free_bytes=18446744073709551615)'
    )


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: CacheConfig("/c", -1), OverflowError),
        (lambda: CacheConfig("/c", 2**64), OverflowError),
        (lambda: CacheConfig("/c", 1.5), TypeError),
        (lambda: CacheConfig(b"/c"), TypeError),
        (lambda: S3Config("b", "r", allow_http=None), TypeError),
        (lambda: S3Config("b", "r", allow_http=0), TypeError),
        (lambda: S3Config("b", 1), TypeError),
        (lambda: GcsConfig("b", prefix=1), TypeError),
    ],
)
def test_config_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_config_fields_are_not_readable_or_writable():
    s = S3Config("b", "r")
    with pytest.raises(AttributeError):
        s.bucket
    with pytest.raises(AttributeError):
        s.bucket = "c"
    with pytest.raises(AttributeError):
        CacheConfig("/c").max_bytes
    with pytest.raises(TypeError):
        S3Config.extra = 1  # immutable class
