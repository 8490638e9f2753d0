"""Error mapping: engine variants and host-file errors onto Python classes; the two parsers."""

import errno
import os

import pytest

from vantrel import _vantrel

VantrelError, ConflictError = _vantrel.VantrelError, _vantrel.ConflictError

# (variant, Python class, message for the payload "p")
MAPPING = [
    ("NotFound", FileNotFoundError, "not found: p"),
    ("AlreadyExists", FileExistsError, "already exists: p"),
    ("NotADirectory", NotADirectoryError, "not a directory: p"),
    ("IsADirectory", IsADirectoryError, "is a directory: p"),
    ("NotEmpty", OSError, "directory not empty: p"),
    ("InvalidPath", ValueError, "invalid path: p"),
    ("InvalidArgument", ValueError, "invalid argument: p"),
    ("Conflict", ConflictError, "conflict: p"),
    ("Denied", PermissionError, "denied: p"),
    ("TooLarge", VantrelError, "too large: p"),
    ("Corrupt", VantrelError, "corrupt object: p"),
    (
        "UnsupportedFormat",
        VantrelError,
        "unsupported p format version 3 (this build reads up to v1): the object was written by a "
        "newer vantrel — upgrade vantrel to read it",
    ),
    ("ContentMissing", FileNotFoundError, "content missing for hash p"),
    ("Metadata", VantrelError, "metadata store error: p"),
    ("Content", VantrelError, "content store error: p"),
    ("Backend", VantrelError, "retryable metadata backend error: p"),
    ("Io", VantrelError, f"{os.strerror(errno.ENOENT)} (os error {errno.ENOENT})"),
]


@pytest.mark.parametrize("variant, cls, text", MAPPING)
def test_engine_error_mapping(testing, variant, cls, text):
    with pytest.raises(Exception) as e:
        testing.map_error(variant, "p")
    assert type(e.value) is cls
    assert str(e.value) == text
    assert e.value.args == (text,)
    if isinstance(e.value, OSError):
        assert e.value.errno is None and e.value.filename is None


@pytest.mark.parametrize("variant, cls, text", MAPPING)
async def test_engine_errors_reach_the_awaiting_caller(testing, variant, cls, text):
    with pytest.raises(Exception) as e:
        await testing.fail(variant, "p")
    assert type(e.value) is cls and str(e.value) == text
    assert e.value.__cause__ is None and e.value.__context__ is None


def test_mapping_properties(testing):
    with pytest.raises(VantrelError):
        testing.map_error("Conflict", "x")
    with pytest.raises(OSError) as e:
        testing.map_error("NotEmpty", "/d")
    assert not isinstance(e.value, (FileExistsError, IsADirectoryError))
    for variant in ("Io", "Backend", "Conflict"):
        with pytest.raises(Exception) as e:
            testing.map_error(variant, "x")
        assert not isinstance(e.value, OSError)


@pytest.mark.parametrize(
    "code, cls",
    [
        (errno.ENOENT, FileNotFoundError),
        (errno.EACCES, PermissionError),
        (errno.EPERM, PermissionError),
        (errno.EEXIST, FileExistsError),
        (errno.ENOTDIR, NotADirectoryError),
        (errno.EISDIR, IsADirectoryError),
        (errno.ENOSPC, OSError),
        (errno.EAGAIN, OSError),
    ],
)
def test_host_file_error_mapping(testing, code, cls):
    with pytest.raises(OSError) as e:
        testing.io_error(code)
    assert type(e.value) is cls
    assert str(e.value) == f"{os.strerror(code)} (os error {code})"
    assert e.value.errno is None


@pytest.mark.parametrize(
    "text, message",
    [
        ("A" * 64, 'not a hash: "' + "A" * 64 + '"'),
        ("a" * 63, 'not a hash: "' + "a" * 63 + '"'),
        ("g" * 64, 'not a hash: "' + "g" * 64 + '"'),
        ('a"\\\n\x01', 'not a hash: "a\\"\\\\\\n\\u{1}"'),
    ],
)
def test_parse_hash_refusals(testing, text, message):
    with pytest.raises(ValueError) as e:
        testing.parse_hash(text)
    assert str(e.value) == message


def test_parse_hash_accepts_lower_case_hex(testing):
    h = _vantrel.content_hash(b"x")
    assert testing.parse_hash(h) == h


@pytest.mark.parametrize(
    "path, parent, name",
    [("/a/b", "/a", "b"), ("/a/b/", "/a", "b"), ("/a/b///", "/a", "b"), ("/b", "/", "b"),
     ("a/b", "a", "b"), ("/a/./..", "/a/.", "..")],
)
def test_split_parent(testing, path, parent, name):
    assert testing.split_parent(path) == (parent, name)


@pytest.mark.parametrize("path", ["/", "", "b", "///"])
def test_split_parent_refusals(testing, path):
    with pytest.raises(ValueError) as e:
        testing.split_parent(path)
    assert str(e.value) == f'"{path}" is not an absolute path to a name'
