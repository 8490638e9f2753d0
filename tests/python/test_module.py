"""The module frame: registration order, functions, exception classes, docstrings."""

import inspect
import random
import shutil
import subprocess
import threading

import blake3
import pytest

import vantrel
from vantrel import _vantrel

REGISTERED = [
    "Workspace",
    "WriteCtx",
    "WriteOutcome",
    "Scope",
    "S3Config",
    "GcsConfig",
    "CacheConfig",
    "Subscription",
    "CoeditDoc",
    "CoeditTreeDoc",
    "CoeditSyncReply",
    "CoeditRelayNote",
    "CoeditRelaySub",
    "fuse_mountable",
    "content_hash",
    "VantrelError",
    "ConflictError",
]


def test_attributes_are_registered_in_order():
    names = [n for n in vars(_vantrel) if not n.startswith("__")]
    assert names == REGISTERED
    assert "vantrel._vantrel" in _vantrel.__doc__
    for name in REGISTERED:
        assert getattr(vantrel, name) is getattr(_vantrel, name)


def test_fuse_mountable():
    assert _vantrel.fuse_mountable() is False
    with pytest.raises(TypeError) as e:
        _vantrel.fuse_mountable(1)
    assert str(e.value) == "fuse_mountable() takes 0 positional arguments but 1 was given"


@pytest.mark.parametrize(
    "data",
    [b"", b"abc", bytearray(b"abc"), [97, 98, 99], (97, 98, 99), memoryview(b"abc"), b"x" * 100_000,
     b"y" * 1_000_000],
)
def test_content_hash_is_blake3_hex(data):
    assert _vantrel.content_hash(data) == blake3.blake3(bytes(data)).hexdigest()


MIB = 1 << 20
PIECE = 256 * 1024  # the subtree each thread hashes


@pytest.fixture(scope="module")
def large_input():
    return random.Random(5).randbytes(9 * MIB + PIECE + 3)


# Large inputs are hashed on several threads: sizes around the size where that starts and around
# the pieces the threads take (a piece count that is a power of two or not, a tail of one byte or
# of a whole piece).
@pytest.mark.parametrize(
    "size",
    [MIB - 1, MIB, MIB + 1, MIB + 1024, 2 * MIB + 1, 3 * MIB - 1, 5 * MIB + PIECE,
     9 * MIB + PIECE + 3],
)
def test_content_hash_of_large_inputs_matches_blake3(large_input, size):
    data = large_input[:size]
    want = blake3.blake3(data).hexdigest()
    assert _vantrel.content_hash(data) == want
    assert _vantrel.content_hash(bytearray(data)) == want


def test_content_hash_agrees_with_b3sum_and_across_threads(large_input, tmp_path):
    if shutil.which("b3sum") is None:
        pytest.skip("b3sum is not installed")
    path = tmp_path / "input.bin"
    path.write_bytes(large_input)
    line = subprocess.run(["b3sum", "--no-names", str(path)], check=True, capture_output=True,
                          text=True).stdout.strip()
    # Several Python threads at once: the hash runs without the interpreter lock.
    results = {}

    def worker(k):
        results[k] = _vantrel.content_hash(large_input[k:])

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] == line
    for k in range(1, 4):
        assert results[k] == blake3.blake3(large_input[k:]).hexdigest()


def test_content_hash_refuses_str_with_note():
    with pytest.raises(TypeError) as e:
        _vantrel.content_hash("abc")
    assert e.value.__notes__ == ["while processing 'data'"]


def test_exception_classes():
    VantrelError, ConflictError = _vantrel.VantrelError, _vantrel.ConflictError
    assert VantrelError.__module__ == "vantrel" and VantrelError.__qualname__ == "VantrelError"
    assert ConflictError.__module__ == "vantrel" and ConflictError.__qualname__ == "ConflictError"
    assert VantrelError.__bases__ == (Exception,)
    assert ConflictError.__bases__ == (VantrelError,)
    assert VantrelError.__doc__ is None and ConflictError.__doc__ is None
    assert not issubclass(VantrelError, OSError)
    assert str(ConflictError("m")) == "m"


def test_signature_lines_give_text_signatures():
    assert str(inspect.signature(_vantrel.content_hash)) == "(data)"
    assert str(inspect.signature(_vantrel.Scope.contains)) == "(self, /, path)"
    assert str(inspect.signature(_vantrel.WriteCtx.session)) == "(actor, session)"
    assert str(inspect.signature(_vantrel.CacheConfig)) == "(dir, max_bytes=None, min_free_bytes=None)"
    # Python splits the docstring at the "--" line: the signature becomes __text_signature__.
    assert _vantrel.content_hash.__text_signature__ == "(data)"
    assert _vantrel.Scope.contains.__text_signature__ == "($self, path)"
    assert _vantrel.S3Config.__text_signature__ == (
        "(bucket, region, endpoint=None, allow_http=False, access_key_id=None, "
        "secret_access_key=None, session_token=None, prefix=None)"
    )
    assert _vantrel.content_hash.__doc__.startswith("The content address of data")


@pytest.mark.parametrize("cls", ["Workspace", "WriteCtx", "WriteOutcome", "Scope"])
def test_classes_without_constructor_refuse_instantiation(cls):
    with pytest.raises(TypeError):
        getattr(_vantrel, cls)()
