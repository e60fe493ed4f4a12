"""KelvoMessage and the module's one text-to-bytes rule."""

import time

import pytest

import kelvoq
from kelvoq import KelvoMessage


class Intish:
    """Has an integer conversion but is no int."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class MyInt(int):
    pass


class MyBytes(bytes):
    pass


class Utf16Str(str):
    """A str whose own encode is the one the module must call."""

    def encode(self, encoding="utf-8", errors="strict"):
        return b"custom:" + str.encode(self, encoding, errors)


class NoneStr(str):
    def encode(self, *args):
        return None


class ArrayStr(str):
    def encode(self, *args):
        return bytearray(b"x")


@pytest.mark.parametrize(
    "args, kwargs, date, content",
    [
        ((0, 0, None), {}, 0, None),
        ((1.9, 0, b""), {}, 1, b""),
        ((-1.9, 0, b""), {}, -1, b""),
        ((True, 5, b"x"), {}, 1, b"x"),
        ((MyInt(7), MyInt(1), b"x"), {}, 7, b"x"),
        ((Intish(42), Intish(3), b"y"), {}, 42, b"y"),
        ((-(2**63), 2**64 - 1, b"z"), {}, -(2**63), b"z"),
        ((2**63 - 1, 0, b"z"), {}, 2**63 - 1, b"z"),
        ((), {"creation_date": 5, "address": 0, "content": b"k"}, 5, b"k"),
        ((5,), {"content": b"k", "address": 1}, 5, b"k"),
    ],
)
def test_constructor_accepts(args, kwargs, date, content):
    message = KelvoMessage(*args, **kwargs)
    assert message.creation_date == date
    assert type(message.creation_date) is int
    assert message.content == content
    # Every message shows the same sender text, whatever integer it got.
    assert message.address == b"127.0.0.1"


def test_constructor_keeps_the_content_object():
    content = b"shared"
    assert KelvoMessage(0, 0, content).content is content


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((0, 0, "text"), {}, TypeError, "Argument 'content' has incorrect type (expected bytes, got str)"),
        ((0, 0, bytearray(b"x")), {}, TypeError, "Argument 'content' has incorrect type (expected bytes, got bytearray)"),
        ((0, 0, MyBytes(b"x")), {}, TypeError, "Argument 'content' has incorrect type (expected bytes, got MyBytes)"),
        ((0, -1, b""), {}, OverflowError, "can't convert negative value to uint64_t"),
        ((0, -(2**70), b""), {}, OverflowError, "can't convert negative value to uint64_t"),
        ((0, 2**64, b""), {}, OverflowError, None),
        ((2**63, 0, b""), {}, OverflowError, None),
        ((-(2**63) - 1, 0, b""), {}, OverflowError, None),
        (("12", 0, b""), {}, TypeError, "an integer is required"),
        ((None, 0, b""), {}, TypeError, "an integer is required"),
        ((0, "1", b""), {}, TypeError, "an integer is required"),
        # The checks run in order: the first failing argument decides.
        (("12", -1, "text"), {}, TypeError, "an integer is required"),
        ((0, -1, "text"), {}, OverflowError, "can't convert negative value to uint64_t"),
        ((0, 0), {}, TypeError, None),
        ((0, 0, b"", 1), {}, TypeError, None),
        ((0, 0, b""), {"extra": 1}, TypeError, None),
        ((0, 0, b""), {"content": b""}, TypeError, None),
    ],
)
def test_constructor_refuses(args, kwargs, error, text):
    with pytest.raises(error) as info:
        KelvoMessage(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("field", ["content", "address"])
def test_bytes_fields_accept_bytes_or_none(field):
    message = KelvoMessage(0, 0, b"old")
    for value in (b"new", b"", None):
        setattr(message, field, value)
        assert getattr(message, field) is value


@pytest.mark.parametrize("field", ["content", "address"])
@pytest.mark.parametrize(
    "value, text",
    [
        ("text", "Expected bytes, got str"),
        (bytearray(b"x"), "Expected bytes, got bytearray"),
        (MyBytes(b"x"), "Expected bytes, got MyBytes"),
        (5, "Expected bytes, got int"),
    ],
)
def test_bytes_fields_refuse_other_types_and_keep_their_value(field, value, text):
    message = KelvoMessage(0, 0, b"old")
    before = getattr(message, field)
    with pytest.raises(TypeError) as info:
        setattr(message, field, value)
    assert str(info.value) == text
    assert getattr(message, field) is before


@pytest.mark.parametrize("field", ["content", "address"])
def test_deleting_a_bytes_field_stores_none(field):
    message = KelvoMessage(0, 0, b"old")
    delattr(message, field)
    assert getattr(message, field) is None


@pytest.mark.parametrize("value, stored", [(5, 5), (2.9, 2), (True, 1), (Intish(-8), -8), (-(2**63), -(2**63))])
def test_creation_date_assignment_converts(value, stored):
    message = KelvoMessage(0, 0, None)
    message.creation_date = value
    assert message.creation_date == stored


@pytest.mark.parametrize(
    "value, error, text",
    [
        ("12", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (2**63, OverflowError, None),
    ],
)
def test_creation_date_assignment_refuses(value, error, text):
    message = KelvoMessage(3, 0, None)
    with pytest.raises(error) as info:
        message.creation_date = value
    if text is not None:
        assert str(info.value) == text
    assert message.creation_date == 3


def test_creation_date_cannot_be_deleted():
    message = KelvoMessage(3, 0, None)
    with pytest.raises(NotImplementedError) as info:
        del message.creation_date
    assert str(info.value) == "__del__"
    assert message.creation_date == 3


def test_subclass_instances_behave_like_messages():
    class Stamped(KelvoMessage):
        def age(self):
            return 100 - self.creation_date

    message = Stamped(40, 0, b"x")
    assert message.age() == 60
    assert message.content == b"x"


# The text-to-bytes rule is internal; every queue name, topic, content and
# URL goes through it, so it is observed through a local push and pop.


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", b""),
        ("\u00e9", b"\xc3\xa9"),
        ("plain", b"plain"),
        (b"raw\x00bytes", b"raw\x00bytes"),
        (Utf16Str("sub"), b"custom:sub"),
    ],
)
def test_text_conversion_of_content(engine, value, expected):
    queue = engine.get_queue("conversion")
    queue.push("t", value)
    assert queue.pop("t", 1).content == expected


@pytest.mark.parametrize(
    "value, error, text",
    [
        (None, TypeError, "expected str or bytes"),
        (bytearray(b"x"), TypeError, "expected str or bytes"),
        (memoryview(b"x"), TypeError, "expected str or bytes"),
        (5, TypeError, "expected str or bytes"),
        (MyBytes(b"x"), TypeError, "Expected bytes, got MyBytes"),
        (ArrayStr("x"), TypeError, "Expected bytes, got bytearray"),
        ("\ud800", UnicodeEncodeError, None),
    ],
)
def test_text_conversion_refuses(engine, value, error, text):
    queue = engine.get_queue("conversion")
    for call in (lambda: queue.push("t", value), lambda: queue.push(value, "x"), lambda: engine.get_queue(value)):
        with pytest.raises(error) as info:
            call()
        if text is not None:
            assert str(info.value) == text
    # Nothing reached the topic: a sentinel pushed now comes out first.
    queue.push("t", b"sentinel")
    assert queue.pop("t", 1).content == b"sentinel"


def test_text_whose_encode_gives_none_is_refused_by_the_core(engine):
    queue = engine.get_queue("conversion")
    with pytest.raises(TypeError) as info:
        queue.push(NoneStr("t"), "x")
    assert str(info.value) == "expected bytes, NoneType found"


def test_bytes_are_taken_without_copy(shared_server):
    url = shared_server.url.encode()
    other = kelvoq.KelvoClient(url)
    try:
        assert other.url is url
    finally:
        other.close()


def test_popped_message_fields(engine):
    queue = engine.get_queue("fields")
    before = int(time.time())
    queue.push("t", b"")
    message = queue.pop("t", 1)
    after = int(time.time())
    assert type(message) is KelvoMessage
    assert message.content == b""
    assert message.address == b"127.0.0.1"
    # time() reads a coarser clock than time.time(): allow it a tick behind.
    assert before - 1 <= message.creation_date <= after


class Note(KelvoMessage):
    pass


@pytest.mark.parametrize(
    "message, expected",
    [
        (KelvoMessage(7, 0, b"hi"), "<kelvoq.KelvoMessage content=b'hi' creation_date=7 address=b'127.0.0.1'>"),
        (KelvoMessage(0, 0, None), "<kelvoq.KelvoMessage content=None creation_date=0 address=b'127.0.0.1'>"),
        (KelvoMessage(1, 0, b"x" * 50), "<kelvoq.KelvoMessage content=b'%s' creation_date=1 address=b'127.0.0.1'>" % ("x" * 50)),
        (
            KelvoMessage(1, 0, b"\x00" * 40 + b"y" * 60),
            "<kelvoq.KelvoMessage content=b'%s'... (100 bytes) creation_date=1 address=b'127.0.0.1'>"
            % ("\\x00" * 40 + "y" * 10),
        ),
        (Note(2, 0, b"sub"), "<Note content=b'sub' creation_date=2 address=b'127.0.0.1'>"),
    ],
    ids=["short", "none", "50-bytes-whole", "long-cut-short", "subclass"],
)
def test_repr_names_the_class_and_shows_the_fields(message, expected):
    assert repr(message) == expected


def test_repr_of_a_popped_message(engine):
    queue = engine.get_queue("q")
    queue.push("t", b"z" * 3_000_000)
    shown = repr(queue.pop("t", 1))
    # A long content stays out of the text, whatever its size.
    assert len(shown) < 200
    assert shown.startswith("<kelvoq.KelvoMessage content=b'zzz")
    assert "... (3000000 bytes)" in shown
