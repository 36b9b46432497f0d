import errno
import os

import pytest

from kesmo_agent_backend.optimizer import _test_core as core


WHITE = "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"


@pytest.mark.parametrize(
    "text",
    [WHITE + "a b" + WHITE, "\u200b x \u200b", "", "ÄÖ\U0001f600", "line\r\nnext\x1cthird\u2028fourth\x85"],
)
def test_text_operations_are_the_interpreters(text):
    assert core.strip(text) == text.strip()
    assert core.lower(text) == text.lower()
    assert core.splitlines(text) == text.splitlines()
    assert core.splitlines(text, True) == text.splitlines(True)
    assert core.repr(text) == repr(text)
    assert core.str(text) is text or core.str(text) == text


def test_repr_and_str_use_the_objects_own():
    from collections import OrderedDict, defaultdict

    for value in (OrderedDict(a=1), defaultdict(list, b=[2]), 1.0, 1e16, 0.1 + 0.2, (1,), None):
        assert core.repr(value) == repr(value)
        assert core.str(value) == str(value)


def test_module_attribute_is_read_at_call_time():
    import json

    original = json.dumps
    try:
        json.dumps = "replaced"
        assert core.module_attr("json", "dumps") == "replaced"
    finally:
        json.dumps = original
    assert core.module_attr("json", "dumps") is original


def test_os_errors_are_the_subclasses_pathlib_raises(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(FileNotFoundError) as ours:
        core.raise_os_error(errno.ENOENT, str(missing))
    with pytest.raises(FileNotFoundError) as theirs:
        missing.read_text()
    assert (ours.value.errno, ours.value.strerror, ours.value.filename) == (
        theirs.value.errno,
        theirs.value.strerror,
        theirs.value.filename,
    )
    assert str(ours.value) == str(theirs.value)
    with pytest.raises(FileNotFoundError) as e:
        core.read_file_std(str(missing))
    assert e.value.errno == errno.ENOENT and e.value.filename == str(missing)
    with pytest.raises(PermissionError):
        core.raise_os_error(errno.EACCES, "x")


def test_python_errors_pass_through_unchanged():
    class Mine(Exception):
        pass

    err = Mine("boom")

    def f():
        raise err

    with pytest.raises(Mine) as e:
        core.call(f)
    assert e.value is err


@pytest.mark.parametrize(
    "release, per_namespace",
    [
        ("6.14.0", True), ("6.14.0-rc1", True), ("6.18.44-fc-v2836", True), ("6.15.2-arch1-1", True), ("7.0.0", True),
        ("10.2.1", True), ("6.13.12", False), ("6.8.0-31-generic", False), ("6.1.0-18-amd64", False),
        ("5.15.0-91-generic", False), ("5.14.0-362.8.1.el9_3.x86_64", False), ("4.19.0", False),
        # when in doubt, never: the value would be the whole machine's
        ("", False), ("6", False), ("6.", False), ("v6.14", False), ("6.x", False), ("emulated", False),
        # digits only: no sign, no space
        ("-6.14", False), (" 6.14", False), ("+6.14", False), ("6.+14", False), ("6.-14", False), ("6. 14", False),
        ("99999999999999999999999.1", False),
    ],
)
def test_pid_max_is_written_only_where_it_is_the_namespace_own(release, per_namespace):
    assert core.pid_max_per_namespace(release) is per_namespace


def test_least_pid_max():
    # the kernel's least: 301, or 8 per possible CPU ("0-7,16-23" lists them)
    ranges = open("/sys/devices/system/cpu/possible").read().strip().split(",")
    possible = sum(int(r.split("-")[-1]) - int(r.split("-")[0]) + 1 for r in ranges)
    assert core.least_pid_max() == max(301, 8 * possible)
