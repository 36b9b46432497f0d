"""Text caps, value rendering and record access of the run-evidence serializers."""
from collections import OrderedDict
from types import SimpleNamespace

import pytest

from kesmo_agent_backend.optimizer import components as c

ASTRAL = "\U0001F600"  # outside the BMP: one code point, two UTF-16 units, four UTF-8 bytes


@pytest.mark.parametrize(
    "value, cap, expected",
    [
        ("abc", 3, "abc"),
        ("abcd", 3, "abc\n... [truncated 1 chars]"),
        (ASTRAL * 5, 5, ASTRAL * 5),
        (ASTRAL * 6, 5, ASTRAL * 5 + "\n... [truncated 1 chars]"),
        ("a" + ASTRAL * 3, 2, "a" + ASTRAL + "\n... [truncated 2 chars]"),
        ("", 0, ""),
        ("xy", 0, "\n... [truncated 2 chars]"),
        # A list is measured and cut by items and then shown in its plain text form.
        ([1, 2, 3], 2, "[1, 2]\n... [truncated 1 chars]"),
    ],
)
def test_truncate_text_cap(value, cap, expected):
    assert c._truncate_text(value, max_chars=cap) == expected


def test_truncate_text_returns_same_object_and_default_cap():
    text = "\u00e9" * 4000  # non-ASCII, exactly at the default cap
    assert c._truncate_text(text) is text
    longer = "x" * 4001
    assert c._truncate_text(longer) == "x" * 4000 + "\n... [truncated 1 chars]"
    short = [1]
    assert c._truncate_text(short, max_chars=5) is short


def test_truncate_text_default_is_fixed_at_creation(monkeypatch):
    monkeypatch.setattr(c, "_MAX_PROMPT_FIELD_CHARS", 10)
    assert c._truncate_text("y" * 4000) == "y" * 4000


def test_truncate_text_argument_errors():
    with pytest.raises(TypeError):
        c._truncate_text("abc", 2)  # max_chars is keyword-only
    with pytest.raises(TypeError):
        c._truncate_text(None)
    with pytest.raises(TypeError):
        c._truncate_text(5, max_chars=1)


class Loud:
    def __repr__(self):
        return "<Loud>"


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "None"),
        ("None", "None"),
        (True, "True"),
        (0.5, "0.5"),
        (1e16, "1e+16"),
        (0.0001, "0.0001"),
        (3, "3"),
        ([], "[]"),
        ("line\nbreak 'q'", "line\nbreak 'q'"),
        (["it's", "a\nb", "\u00a0"], "[\"it's\", 'a\\nb', '\\xa0']"),
        ((1,), "(1,)"),
        ({"k": None}, "{'k': None}"),
        (OrderedDict(a=1), "OrderedDict({'a': 1})"),
        (Loud(), "<Loud>"),
    ],
)
def test_value_for_prompt(value, expected):
    assert c._value_for_prompt(value) == expected


def test_value_for_prompt_caps_text_and_representation():
    assert c._value_for_prompt("z" * 5000) == "z" * 4000 + "\n... [truncated 1000 chars]"
    big = {"k": "v" * 5000}
    rendered = c._value_for_prompt(big)
    assert rendered == repr(big)[:4000] + "\n... [truncated %d chars]" % (len(repr(big)) - 4000)
    assert not rendered.endswith("}")


class Raising:
    @property
    def broken(self):
        raise ValueError("boom")

    @property
    def hidden(self):
        raise AttributeError("inner")


class GetOverride(dict):
    def get(self, key, default=None):
        return "overridden:" + key


def test_get_run_field():
    assert c._get_run_field({"a": 1}, "a") == 1
    for run in ({}, {"a": None}, SimpleNamespace(), None, "text", 5, [1]):
        assert c._get_run_field(run, "a") is None
    assert c._get_run_field(SimpleNamespace(a=2), "a") == 2
    # A mapping that is not a dict is read by attribute.
    assert c._get_run_field(SimpleNamespace(get=lambda k: 1), "a") is None
    assert c._get_run_field(GetOverride(), "a") == "overridden:a"
    # An AttributeError from inside a property reads as missing, like getattr with a default.
    assert c._get_run_field(Raising(), "hidden") is None
    with pytest.raises(ValueError, match="boom"):
        c._get_run_field(Raising(), "broken")


def test_extract_serialized_value():
    assert c._extract_serialized_value({"value": None}) is None
    assert c._extract_serialized_value({"other": 1}) is None
    assert c._extract_serialized_value("bare text") is None
    payload = {"x": [1]}
    assert c._extract_serialized_value({"value": payload}) is payload
    assert c._extract_serialized_value(SimpleNamespace(value=7)) == 7


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "None"),
        ({"message": "no reply", "error_type": "Timeout"}, "Timeout: no reply"),
        (SimpleNamespace(message="no reply", error_type="Timeout"), "Timeout: no reply"),
        ({"message": "no reply", "error_type": ""}, "no reply"),
        ({"message": "no reply"}, "no reply"),
        ({"message": " "}, " "),
        ({"message": "", "error_type": "Timeout"}, "{'message': '', 'error_type': 'Timeout'}"),
        ({"message": 5}, "{'message': 5}"),
        ("bare failure", "bare failure"),
        ({}, "{}"),
    ],
)
def test_format_failure_summary(value, expected):
    assert c._format_failure_summary(value) == expected


def test_format_failure_summary_long_message_uncapped():
    message = "m" * 10000
    assert c._format_failure_summary({"message": message}) == message
    assert c._format_failure_summary("t" * 4001) == "t" * 4000 + "\n... [truncated 1 chars]"
