"""The C++ JSON writer against `json.dumps(value, indent=2, ensure_ascii=True)` as oracle."""

import enum
import functools
import itertools
import json
import math
import random
import sys
from collections import OrderedDict, defaultdict

import pytest

from kesmo_agent_backend.optimizer import _test_json as tj


class Str(str):
    def __str__(self):
        return "not this"


class Int(int):
    def __repr__(self):
        return "not this"


class Float(float):
    def __repr__(self):
        return "not this"


class Color(enum.IntEnum):
    RED = 1


class Word(enum.StrEnum):
    A = "a\u00e9"


class Mixed(str, enum.Enum):
    B = "b"


class AlwaysNaN(float):
    # Python's encoder finds NaN by `o != o` and the infinities by `==`: a subclass's comparisons decide.
    def __ne__(self, other):
        return True


class EqualsAll(float):
    def __eq__(self, other):
        return True

    __hash__ = float.__hash__


class Dict(dict):
    pass


class ReversedItems(dict):
    def items(self):
        return list(reversed(list(super().items())))


class List(list):
    pass


class Tup(tuple):
    pass


def _moved():
    d = OrderedDict(a=1, b=2, c=3)
    d.move_to_end("a")
    return d


TRICKY = [
    None, True, False, 0, -1, 2**63, -(2**64) - 1, 10**300, 3 ** 2000,
    0.0, -0.0, 0.1, 1.0, 1e16, 1e-7, 1.5e300, 123456789.123, 5e-324, math.pi,
    float("nan"), float("inf"), float("-inf"),
    "", "plain", 'q"uote\\back/slash', "\n\r\t\b\f\x00\x01\x1f\x7f\x80\xff",
    "é ü ß \u0100 \u07ff \u0800 \uffff", "\U0001f600 \U00010000 \U0010ffff", "\ud800 lone \udfff",
    "\u2028\u2029\x85", "a" * 10000,
    [], {}, (), [[]], [{}], {"a": []}, {"a": {}}, [[], {}, [[[]]]], {"": {"": [{}]}},
    {"k": [1, 2.5, "x", None, True]}, (1, (2, (3,))),
    {1: "int key", 1.5: "float key", True: "t", False: "f", None: "n", "s": "str key"},
    {2**70: 1, float("nan"): 2, float("inf"): 3, -0.0: 4, Color.RED: 5},
    Str("sub"), Int(7), Float(2.5), Color.RED, [Int(1), Float(0.5), Str("x")],
    Dict(b=1, a=2), ReversedItems(a=1, b=2), OrderedDict(z=1, a=2), _moved(),
    defaultdict(list, k=[1]), List([1, List([])]), Tup((1, 2)), Tup(),
    {Str("sk"): Int(3)},
    Word.A, Mixed.B, {Word.A: Mixed.B, Mixed.B: Word.A},
    AlwaysNaN(1.0), EqualsAll(2.0), [AlwaysNaN(-0.0), EqualsAll(-1.5)], {AlwaysNaN(1.0): 1, EqualsAll(3.0): 2},
]


@pytest.mark.parametrize("indent", [2, 0, 4])
@pytest.mark.parametrize("value", TRICKY, ids=range(len(TRICKY)))
def test_same_text_as_json_dumps(value, indent):
    assert tj.dumps(value, indent) == json.dumps(value, indent=indent, ensure_ascii=True)


def test_whole_table_in_one_document():
    doc = {"cases": TRICKY, "nested": {"runs": [{"i": i, "v": TRICKY[i % len(TRICKY)]} for i in range(200)]}}
    assert tj.dumps(doc) == json.dumps(doc, indent=2, ensure_ascii=True)


def test_random_documents():
    rnd = random.Random(7)
    alphabet = "ab\"\\\n\x00\x7fé\u2028\U0001f600 "

    def make(depth):
        kind = rnd.randrange(8 if depth < 4 else 5)
        if kind == 0:
            return "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(6)))
        if kind == 1:
            return rnd.randrange(-(10**20), 10**20)
        if kind == 2:
            return rnd.choice([rnd.random() * 10 ** rnd.randrange(-30, 30), None, True, False])
        if kind in (3, 4):
            return rnd.random()
        if kind == 5:
            return [make(depth + 1) for _ in range(rnd.randrange(4))]
        if kind == 6:
            return tuple(make(depth + 1) for _ in range(rnd.randrange(3)))
        return {make_key(): make(depth + 1) for _ in range(rnd.randrange(4))}

    def make_key():
        return rnd.choice(["k", "é", "", 3, 2.5, None, True, "\n"])

    for _ in range(300):
        v = make(0)
        assert tj.dumps(v) == json.dumps(v, indent=2, ensure_ascii=True)


class Thing:
    pass


def _errors(value):
    with pytest.raises(Exception) as theirs:
        json.dumps(value, indent=2, ensure_ascii=True)
    with pytest.raises(Exception) as ours:
        tj.dumps(value)
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value) == str(theirs.value)


def _items_returning(pairs):
    class Odd(dict):
        def items(self):
            return pairs

    return Odd(x=1)


def _cycle_list():
    a = [1]
    a.append({"x": a})
    return a


def _cycle_dict():
    d = {}
    d["self"] = [d]
    return d


@pytest.mark.parametrize(
    "value",
    [
        Thing(), {1, 2}, b"bytes", {"a": [1, object()]}, 1j, {(1, 2): 3}, {frozenset(): 1}, {b"k": 1},
        {"ok": 1, Thing(): 2}, _cycle_list(), _cycle_dict(), 10**5000, [10**5000], {10**5000: 1},
        _items_returning([1]), _items_returning([(1,)]), _items_returning([[1, 2, 3]]),
        _items_returning([itertools.count()]), _items_returning(5),
    ],
    ids=lambda v: type(v).__name__,
)
def test_same_errors_as_json_dumps(value):
    _errors(value)


def test_shared_but_not_cyclic_values_are_fine():
    shared = [1, {"a": 2}]
    doc = {"x": shared, "y": shared, "z": [shared, shared]}
    assert tj.dumps(doc) == json.dumps(doc, indent=2)


def test_deep_nesting_fails_with_recursion_error_not_a_crash():
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        tj.dumps(deep)


def _deepest(dumps, make):
    lo, hi = 1, 3000
    while lo < hi:
        mid = (lo + hi + 1) // 2
        value = make(mid)
        try:
            dumps(value)
            lo = mid
        except RecursionError as e:
            assert str(e) == "maximum recursion depth exceeded"
            hi = mid - 1
    return lo


def _at_depth(frames, fn):
    return fn() if frames == 0 else _at_depth(frames - 1, fn)


@pytest.mark.parametrize("limit, frames", [(1000, 0), (1000, 100), (1400, 7)])
def test_nesting_gives_out_where_json_dumps_does(limit, frames):
    def lists(n):
        v = []
        for _ in range(n):
            v = [v]
        return v

    def dicts(n):
        v = {}
        for _ in range(n):
            v = {"k": v}
        return v

    theirs = functools.partial(json.dumps, indent=2, ensure_ascii=True)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        for make in (lists, dicts):
            expected = _at_depth(frames, lambda: _deepest(theirs, make))
            assert _at_depth(frames, lambda: _deepest(tj.dumps, make)) == expected
    finally:
        sys.setrecursionlimit(old)


def test_int_digit_limit_follows_the_interpreter_setting():
    big = 10**5000
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        assert tj.dumps(big) == json.dumps(big, indent=2)
    finally:
        sys.set_int_max_str_digits(old)


def test_floats_are_written_as_repr_writes_them():
    import struct

    rnd = random.Random(3)
    values = [struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0] for _ in range(20000)]
    values += [rnd.random() * 10.0 ** rnd.randrange(-20, 25) for _ in range(20000)]
    values += [1e15, 1e16, 9999999999999998.0, 0.0001, 0.00001, 1e22, 1e-5, 123e-310, 2.0**-1074, 1.7976931348623157e308]
    values += [float(i) for i in range(-1000, 1000)] + [i / 8 for i in range(-100, 100)]
    assert tj.dumps(values) == json.dumps(values, indent=2)


def test_a_raised_recursion_limit_does_not_overflow_the_stack():
    deep = []
    for _ in range(200000):
        deep = [deep]
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError):
            tj.dumps(deep)
    finally:
        sys.setrecursionlimit(old)
