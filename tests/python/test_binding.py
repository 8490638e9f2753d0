"""Argument binding and conversion: the exact TypeError texts, notes and the converters."""

import array

import pytest

from vantrel import _vantrel


def message(call):
    with pytest.raises(TypeError) as e:
        call()
    return str(e.value)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda t: t.probe(), "probe() missing 3 required positional arguments: 'text', 'data', and 'number'"),
        (lambda t: t.probe("a"), "probe() missing 2 required positional arguments: 'data' and 'number'"),
        (lambda t: t.probe("a", b""), "probe() missing 1 required positional argument: 'number'"),
        (lambda t: t.probe("a", b"", 1, True, 2, 3), "probe() takes from 3 to 5 positional arguments but 6 were given"),
        (lambda t: t.probe("a", b"", 1, nope=1), "probe() got an unexpected keyword argument 'nope'"),
        (lambda t: t.probe("a", b"", 1, text="b"), "probe() got multiple values for argument 'text'"),
        (lambda t: t.echo(b"", b""), "echo() takes 1 positional arguments but 2 were given"),
    ],
)
def test_binding_messages_of_functions(testing, call, text):
    assert message(lambda: call(testing)) == text


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: _vantrel.S3Config(), "S3Config.__new__() missing 2 required positional arguments: 'bucket' and 'region'"),
        (lambda: _vantrel.CacheConfig(), "CacheConfig.__new__() missing 1 required positional argument: 'dir'"),
        (lambda: _vantrel.GcsConfig("b", *range(6)), "GcsConfig.__new__() takes from 1 to 6 positional arguments but 7 were given"),
        (lambda: _vantrel.CacheConfig("d", dir="e"), "CacheConfig.__new__() got multiple values for argument 'dir'"),
        (lambda: _vantrel.WriteCtx.session(1), "WriteCtx.session() missing 1 required positional argument: 'session'"),
        (lambda: _vantrel.Scope.whole(1), "Scope.whole() takes 0 positional arguments but 1 was given"),
        (lambda: _vantrel.Scope.whole().contains(), "Scope.contains() missing 1 required positional argument: 'path'"),
        (lambda: _vantrel.Scope.at(root_="/"), "Scope.at() got an unexpected keyword argument 'root_'"),
    ],
)
def test_binding_messages_of_classes(call, text):
    assert message(call) == text


def test_keywords_bind_by_name_and_defaults_fill_in(testing):
    assert testing.probe(number=3, data=[1], text="t") == ("t", b"\x01", 3, False, None)
    assert testing.probe("t", b"", 3, count=7, flag=True) == ("t", b"", 3, True, 7)


@pytest.mark.parametrize(
    "args, exc, note",
    [
        ((1, b"", 0), TypeError, "text"),
        ((None, b"", 0), TypeError, "text"),
        (("\ud800", b"", 0), UnicodeEncodeError, "text"),
        (("t", "str", 0), TypeError, "data"),
        (("t", 5, 0), TypeError, "data"),
        (("t", [256], 0), OverflowError, "data"),
        (("t", [-1], 0), OverflowError, "data"),
        (("t", [1.0], 0), TypeError, "data"),
        (("t", {1: 2}, 0), TypeError, "data"),
        (("t", b"", "1"), TypeError, "number"),
        (("t", b"", 2**63), OverflowError, "number"),
        (("t", b"", 0, 1), TypeError, "flag"),
        (("t", b"", 0, None), TypeError, "flag"),
        (("t", b"", 0, False, -1), OverflowError, "count"),
        (("t", b"", 0, False, 1.5), TypeError, "count"),
    ],
)
def test_conversion_failures_carry_the_parameter_note(testing, args, exc, note):
    with pytest.raises(exc) as e:
        testing.probe(*args)
    assert e.value.__notes__ == [f"while processing '{note}'"]


def test_first_failing_argument_is_reported(testing):
    with pytest.raises(TypeError) as e:
        testing.probe(1, "also wrong", "and this")
    assert e.value.__notes__ == ["while processing 'text'"]


def test_type_messages(testing):
    assert message(lambda: _vantrel.Scope.at(5)) == "'int' object is not an instance of 'str'"
    assert message(lambda: _vantrel.Scope.at(None)) == "'None' is not an instance of 'str'"
    assert (
        message(lambda: _vantrel.S3Config("b", "r", allow_http=1))
        == "'int' object is not an instance of 'bool'"
    )
    assert message(lambda: testing.ctx_actor(_vantrel.Scope.whole())) == (
        "'Scope' object is not an instance of 'WriteCtx'"
    )


@pytest.mark.parametrize(
    "data",
    [b"\x00\xff", bytearray(b"\x00\xff"), [0, 255], (0, 255), memoryview(b"\x00\xff"),
     array.array("B", [0, 255]), range(0, 256, 255), [False, 255]],
)
def test_bytes_like_arguments(testing, data):
    assert testing.probe("t", data, 0)[1] == b"\x00\xff"


def test_signed_byte_buffer_is_walked_by_element(testing):
    with pytest.raises(OverflowError):
        testing.probe("t", array.array("b", [-1]), 0)


def test_str_subclass_and_integer_index(testing):
    class Text(str):
        pass

    class Index:
        def __index__(self):
            return 7

    assert testing.probe(Text("t"), b"", Index(), False, Index()) == ("t", b"", 7, False, 7)


def test_integer_widths(testing):
    assert testing.u32(2**32 - 1) == 2**32 - 1
    with pytest.raises(OverflowError):
        testing.u32(2**32)
    with pytest.raises(OverflowError):
        testing.u32(-1)
    assert testing.probe("t", b"", -(2**63))[2] == -(2**63)


def test_numpy_bool_is_accepted(testing):
    np = pytest.importorskip("numpy")
    assert testing.probe("t", b"", 0, np.bool_(True))[3] is True
    assert testing.probe("t", b"", 0, np.bool_(False))[3] is False
    with pytest.raises(TypeError):
        testing.probe("t", b"", 0, np.int64(1))
    assert testing.probe("t", np.array([1, 2], dtype=np.uint8), 0)[1] == b"\x01\x02"
