import asyncio
import collections.abc
import gc
import inspect
import tracemalloc
import types
import weakref

import pytest

from kesmo_agent_backend.optimizer import _test_bridge as b


class Calls:
    """A callback that counts its calls."""

    def __init__(self):
        self.count = 0

    def __call__(self):
        self.count += 1


class Inner:
    """An awaitable iterator that records what it is sent; yields `token` until sent "finish"."""

    def __init__(self, result=None):
        self.token = object()
        self.result = result
        self.sent = []
        self.closed = False

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.sent.append(value)
        if value == "finish":
            raise StopIteration(self.result)
        return self.token

    def close(self):
        self.closed = True


class ThrowingInner(Inner):
    """Also answers `throw`: `mode` says whether it yields, returns or re-raises."""

    def __init__(self, mode, result=None):
        super().__init__(result)
        self.mode = mode
        self.thrown = []

    def throw(self, *args):
        self.thrown.append(args)
        if self.mode == "yield":
            return "after throw"
        if self.mode == "return":
            raise StopIteration(("recovered", args[-1] if len(args) == 1 else args[1]))
        raise args[0] if len(args) == 1 else args[1]


async def raising(exc):
    raise exc


def stop_value(excinfo):
    return excinfo.value.value


@pytest.fixture(autouse=True)
def no_frames_left():
    before = b.live_frames()
    yield
    gc.collect()
    assert b.live_frames() == before


# ---- what asyncio and await accept ------------------------------------------------------------------------


VALUES = [1, None, (1, 2), (), ValueError("a value, not raised"), StopIteration(7), [3]]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_result_is_the_awaited_value_under_every_driver(value):
    async def drive():
        direct = await b.echo(asyncio.sleep(0, result=value))
        task = await asyncio.create_task(b.echo(asyncio.sleep(0, result=value)))
        waited = await asyncio.wait_for(b.echo(asyncio.sleep(0, result=value)), 10)
        gathered = await asyncio.gather(b.echo(asyncio.sleep(0, result=value)))
        return direct, task, waited, gathered[0]

    assert asyncio.run(b.echo(asyncio.sleep(0, result=value))) is value
    assert all(r is value for r in asyncio.run(drive()))


def test_protocol_and_names():
    c = b.echo(Inner())
    try:
        assert isinstance(c, collections.abc.Coroutine)
        assert asyncio.iscoroutine(c)
        assert c.__name__ == "echo" and c.__qualname__ == "echo"
        assert repr(c).startswith("<coroutine object echo at 0x")
        assert c.cr_await is None and not c.cr_running
    finally:
        c.close()
    plain = b.plain_echo(asyncio.sleep(0, result=5))
    assert asyncio.iscoroutine(plain)
    assert asyncio.run(plain) == 5


def test_coroutine_functions_look_like_python_ones():
    for fn in (b.echo, b.scaled, b.guarded, b.variadic):
        assert inspect.iscoroutinefunction(fn)
        assert asyncio.iscoroutinefunction(fn)
    assert b.scaled.__name__ == "scaled" and b.scaled.__qualname__ == "scaled"
    assert b.scaled.__module__ == b.__name__
    assert b.scaled.__doc__ == "Returns x times factor, after a turn of the loop."
    assert b.echo.__doc__ is None
    assert str(inspect.signature(b.scaled)) == "(x, *, factor=2)"
    assert str(inspect.signature(b.catching)) == "(awaitable, how='return', on_exit=None)"
    assert str(inspect.signature(b.variadic)) == "(*args, **kwargs)"
    assert asyncio.run(b.scaled(3)) == 6
    assert asyncio.run(b.scaled("a", factor=3)) == "aaa"
    assert asyncio.run(b.variadic(1, 2, k=3)) == ((1, 2), {"k": 3})
    with pytest.raises(TypeError):
        b.scaled(3, 4)
    assert getattr(b, "scaled") is b.scaled


def test_gather_of_many():
    async def main():
        return await asyncio.gather(*(b.echo(asyncio.sleep(0.001 * (i % 7), result=i)) for i in range(500)))

    assert asyncio.run(main()) == list(range(500))


def test_awaiting_other_cxx_coroutines_and_threads():
    assert asyncio.run(b.nested(lambda i: asyncio.sleep(0, result=i * i), 4)) == [0, 1, 4, 9]
    assert asyncio.run(b.blocking_sum(100_000)) == 5_000_050_000
    assert asyncio.run(b.in_thread(lambda x: (x, x), 21)) == (21, 21)

    def fails(x):
        raise KeyError(x)

    with pytest.raises(KeyError):
        asyncio.run(b.in_thread(fails, 1))


def test_a_second_await_of_a_suspended_coroutine_is_refused():
    """Two awaiters driving one coroutine would take each other's results: the second await fails at once."""

    async def slow(x):
        await asyncio.sleep(0.01)
        return x

    async def awaiting(c):
        return await c

    async def main():
        ours, native = b.echo(slow(1)), slow(2)
        first = [asyncio.ensure_future(awaiting(ours)), asyncio.ensure_future(b.echo(native))]
        await asyncio.sleep(0)
        second = await asyncio.gather(awaiting(ours), b.echo(ours), b.echo(native), return_exceptions=True)
        return await asyncio.gather(*first), second

    results, refused = asyncio.run(main())
    assert results == [1, 2]
    assert [(type(e), str(e)) for e in refused] == [(RuntimeError, "coroutine is being awaited already")] * 3


def test_awaiting_a_method_call():
    class Runner:
        async def run(self):
            await asyncio.sleep(0)
            return types.SimpleNamespace(final_output="out")

    assert asyncio.run(b.await_method(Runner(), "run", "final_output")) == "out"


def test_generator_based_coroutine_is_awaited_as_it_is():
    @types.coroutine
    def legacy():
        got = yield "future"
        return ("legacy", got)

    c = b.echo(legacy())
    assert c.send(None) == "future"
    with pytest.raises(StopIteration) as e:
        c.send(5)
    assert stop_value(e) == ("legacy", 5)


def test_what_is_not_awaitable_raises_in_the_frame():
    outcome = asyncio.run(b.catching(42))
    assert outcome[0] == "caught"
    assert isinstance(outcome[1], TypeError)
    assert "can't be used in 'await' expression" in str(outcome[1])


# ---- delegation like `yield from` ------------------------------------------------------------------------


def test_sends_reach_the_inner_iterator_and_its_yields_pass_up():
    inner = Inner(result=("done", 1))
    c = b.echo(inner)
    assert c.send(None) is inner.token
    assert c.cr_await is inner
    assert c.send("x") is inner.token
    assert next(c) is inner.token
    with pytest.raises(StopIteration) as e:
        c.send("finish")
    assert stop_value(e) == ("done", 1)
    assert inner.sent == [None, "x", None, "finish"]


def test_throw_goes_to_the_inner_iterator_first():
    # The inner iterator yields again: the coroutine yields that and stays suspended.
    inner = ThrowingInner("yield", result="end")
    c = b.echo(inner)
    c.send(None)
    err = ValueError("x")
    assert c.throw(err) == "after throw"
    assert inner.thrown == [(err,)]
    with pytest.raises(StopIteration) as e:
        c.send("finish")
    assert stop_value(e) == "end"

    # The inner iterator returns: its value resumes the frame.
    inner = ThrowingInner("return")
    c = b.echo(inner)
    c.send(None)
    with pytest.raises(StopIteration) as e:
        c.throw(err)
    assert stop_value(e) == ("recovered", err)

    # The inner iterator re-raises: the frame sees the error.
    inner = ThrowingInner("raise")
    c = b.catching(inner)
    c.send(None)
    with pytest.raises(StopIteration) as e:
        c.throw(err)
    assert stop_value(e) == ("caught", err)


def test_legacy_three_argument_throw_is_forwarded_as_given():
    inner = ThrowingInner("return")
    c = b.echo(inner)
    c.send(None)
    err = ValueError("x")
    with pytest.warns(DeprecationWarning), pytest.raises(StopIteration) as e:
        c.throw(ValueError, err, None)
    assert inner.thrown == [(ValueError, err, None)]
    assert stop_value(e) == ("recovered", err)

    # Without a `throw` on the inner iterator, the normalized exception is raised in the frame.
    c = b.catching(Inner())
    c.send(None)
    with pytest.warns(DeprecationWarning), pytest.raises(StopIteration) as e:
        c.throw(KeyError, "k")
    assert e.value.value[0] == "caught"
    assert type(e.value.value[1]) is KeyError and e.value.value[1].args == ("k",)


def test_throw_argument_errors_leave_the_coroutine_suspended():
    inner = Inner()
    c = b.echo(inner)
    c.send(None)
    with pytest.raises(TypeError, match="deriving from BaseException"):
        c.throw(42)
    with pytest.warns(DeprecationWarning), pytest.raises(TypeError, match="separate value"):
        c.throw(ValueError("x"), ValueError("y"))
    with pytest.raises(TypeError):
        c.throw()
    assert c.send(None) is inner.token
    c.close()
    assert inner.closed


# ---- errors ------------------------------------------------------------------------------------------------


def test_ordinary_errors_are_catchable_in_cxx():
    err = ValueError("boom")
    assert asyncio.run(b.catching(raising(err))) == ("caught", err)
    with pytest.raises(ValueError) as e:
        asyncio.run(b.catching(raising(err), "rethrow"))
    assert e.value is err
    with pytest.raises(LookupError, match="mapped: boom"):
        asyncio.run(b.catching(raising(err), "map"))
    # Not caught at all: the error leaves unchanged.
    with pytest.raises(ValueError) as e:
        asyncio.run(b.echo(raising(err)))
    assert e.value is err


@pytest.mark.parametrize("exc", [asyncio.CancelledError(), KeyboardInterrupt(), SystemExit(3)], ids=repr)
def test_base_exceptions_pass_a_catching_body_after_cleanup(exc):
    cleanup = Calls()
    c = b.catching(raising(exc), "return", cleanup)
    with pytest.raises(type(exc)) as e:
        c.send(None)
    assert e.value is exc
    assert cleanup.count == 1


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)], ids=repr)
def test_base_exceptions_from_a_plain_call_in_the_body_pass_after_cleanup(exc):
    def on_start():
        raise exc

    cleanup = Calls()
    with pytest.raises(type(exc)) as e:
        asyncio.run(b.starts(on_start, cleanup))
    assert e.value is exc
    assert cleanup.count == 1


def test_errors_raised_by_the_body():
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as e:
        asyncio.run(b.failing("stop"))
    assert isinstance(e.value.__cause__, StopIteration)
    with pytest.raises(RuntimeError, match="from C\\+\\+"):
        asyncio.run(b.failing("cpp"))
    with pytest.raises(FileNotFoundError):
        asyncio.run(b.failing("fs"))
    with pytest.raises(ValueError, match="nanobind value error"):
        asyncio.run(b.failing("value"))


def test_reuse_and_misuse():
    c = b.echo(asyncio.sleep(0, result=1))
    with pytest.raises(TypeError, match="just-started"):
        c.send(5)
    assert asyncio.run(c) == 1
    for again in (lambda: c.send(None), lambda: next(c), lambda: c.throw(ValueError())):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            again()
    assert c.close() is None


# ---- cancellation and cleanup --------------------------------------------------------------------------


def test_cancellation_in_the_middle_of_an_await_runs_cleanup():
    async def main():
        cleanup = Calls()
        task = asyncio.create_task(b.catching(asyncio.sleep(10), "return", cleanup))
        await asyncio.sleep(0.01)
        assert cleanup.count == 0
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return cleanup.count

    assert asyncio.run(main()) == 1


def test_wait_for_timeout_runs_cleanup():
    async def main():
        cleanup = Calls()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(b.guarded(asyncio.sleep(10), cleanup), 0.01)
        return cleanup.count

    assert asyncio.run(main()) == 1


def test_cancelled_while_a_worker_thread_runs():
    """The frame is gone before the thread ends: the thread's late result must touch nothing of it."""
    import threading
    import time

    release = threading.Event()

    def work(x):
        release.wait(5)
        return x

    async def main():
        cleanup = Calls()
        task = asyncio.create_task(b.catching(b.in_thread(work, 1), "return", cleanup))
        nested = asyncio.create_task(b.echo(b.in_thread(work, 2)))
        await asyncio.sleep(0.01)
        task.cancel()
        nested.cancel()
        results = await asyncio.gather(task, nested, return_exceptions=True)
        assert cleanup.count == 1
        gc.collect()
        release.set()  # the worker now returns into a future nobody waits on
        time.sleep(0.05)
        return results

    results = asyncio.run(main())
    assert [type(r) for r in results] == [asyncio.CancelledError] * 2


def test_close_of_a_suspended_coroutine_runs_cleanup():
    cleanup = Calls()
    inner = Inner()
    c = b.guarded(inner, cleanup)
    assert c.send(None) is inner.token
    assert c.close() is None
    assert cleanup.count == 1 and inner.closed
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)

    # GeneratorExit thrown in closes the inner iterator and passes out after cleanup.
    cleanup = Calls()
    inner = ThrowingInner("yield")
    c = b.catching(inner, "return", cleanup)
    c.send(None)
    with pytest.raises(GeneratorExit):
        c.throw(GeneratorExit())
    assert cleanup.count == 1 and inner.closed and inner.thrown == []


def test_garbage_collection_of_a_suspended_coroutine_runs_cleanup():
    cleanup = Calls()
    inner = Inner()
    c = b.guarded(inner, cleanup)
    c.send(None)
    # A reference cycle through the awaited object: only the collector can free it.
    inner.owner = c
    ref = weakref.ref(c)
    del c, inner
    assert cleanup.count == 0
    gc.collect()
    assert ref() is None
    assert cleanup.count == 1


def test_a_coroutine_never_awaited_runs_nothing():
    started, cleanup = Calls(), Calls()
    c = b.starts(started, cleanup)
    del c
    gc.collect()
    assert started.count == 0 and cleanup.count == 0

    # Thrown into before its start: nothing of the body runs either.
    c = b.starts(started, cleanup)
    with pytest.raises(KeyError):
        c.throw(KeyError("early"))
    assert started.count == 0 and cleanup.count == 0

    assert asyncio.run(b.starts(started, cleanup)) == "started"
    assert started.count == 1 and cleanup.count == 1


def test_ten_thousand_coroutines_leak_nothing():
    cleanup = Calls()

    async def batch(loop):
        tasks = []
        for i in range(100):
            if i % 4 == 0:
                tasks.append(asyncio.create_task(b.guarded(asyncio.sleep(0, result=i), cleanup)))
            elif i % 4 == 1:
                tasks.append(asyncio.create_task(b.guarded(asyncio.sleep(10), cleanup)))
            elif i % 4 == 2:
                # Suspended on a future, then dropped.
                c = b.guarded(loop.create_future(), cleanup)
                c.send(None)
                del c
            else:
                # Never started, dropped.
                b.guarded(loop.create_future(), cleanup)
        for _ in range(3):  # the first kind completes, the second is suspended in its sleep
            await asyncio.sleep(0)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def run(batches):
        loop = asyncio.get_running_loop()
        for _ in range(batches):
            await batch(loop)

    asyncio.run(run(10))  # warm-up: caches, free lists
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        asyncio.run(run(100))
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # Three quarters of 11,000 coroutines reached their guard; the never-started ones never built it.
    assert cleanup.count == 11_000 * 3 // 4
    assert b.live_frames() == 0
    assert grown < 256 * 1024, grown
