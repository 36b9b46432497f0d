// Internal module for the tests of the coroutine bridge.
#include <nanobind/stl/string.h>

#include <filesystem>
#include <string>

#include "core/coro.hpp"
#include "core/py.hpp"

namespace nb = nanobind;
using kesmo::Task;

namespace {

// Calls `callback()` when destroyed: shows which paths run the frame's cleanup.
struct Guard {
    nb::object callback;
    explicit Guard(nb::object cb) : callback(std::move(cb)) {}
    Guard(const Guard &) = delete;
    ~Guard() {
        if (callback.is_none()) return;
        try {
            callback();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("Guard callback");
        }
    }
};

Task echo(nb::object awaitable) {
    nb::object value = co_await awaitable;
    co_return value;
}

// Awaits under a guard whose destructor reports cleanup.
Task guarded(nb::object awaitable, nb::object on_exit) {
    Guard guard(std::move(on_exit));
    nb::object value = co_await std::move(awaitable);
    co_return value;
}

// Catches an ordinary Python error of the awaitable; `how` says what to do with it.
Task catching(nb::object awaitable, std::string how, nb::object on_exit) {
    Guard guard(std::move(on_exit));
    nb::object caught;
    try {
        nb::object value = co_await std::move(awaitable);
        co_return nb::make_tuple("value", value);
    } catch (nb::python_error &e) {
        if (how == "rethrow") throw;
        if (how == "map")
            kesmo::raise(PyExc_LookupError, "mapped: " + std::string(kesmo::utf8(kesmo::py_str(e.value()))));
        caught = nb::borrow(e.value());
    }
    co_return nb::make_tuple("caught", caught);
}

// Errors raised by the body itself, after one await.
Task failing(std::string kind) {
    co_await kesmo::module_attr("asyncio", "sleep")(0);
    if (kind == "stop") kesmo::raise(PyExc_StopIteration, "escaped");
    if (kind == "cpp") throw std::runtime_error("from C++");
    if (kind == "fs")
        throw std::filesystem::filesystem_error("gone", "/no/such/file",
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    if (kind == "value") throw nb::value_error("nanobind value error");
    co_return nb::none();
}

// Calls `on_start()` as its first statement: a coroutine never driven must never call it.
Task starts(nb::object on_start, nb::object on_exit) {
    Guard guard(std::move(on_exit));
    on_start();
    co_return nb::str("started");
}

// Awaits other C++ coroutines directly, one after the other, each on a new awaitable.
Task nested(nb::object make_awaitable, int times) {
    nb::list values;
    for (int i = 0; i < times; ++i) values.append(co_await echo(make_awaitable(i)));
    co_return values;
}

Task scaled(nb::object x, int factor) {
    co_await kesmo::module_attr("asyncio", "sleep")(0);
    co_return x *nb::int_(factor);
}

Task blocking_sum(long long n) {
    nb::object total = co_await kesmo::run_blocking([n] {
        long long s = 0;
        for (long long i = 1; i <= n; ++i) s += i;
        return s;
    });
    co_return total;
}

Task in_thread(nb::object fn, nb::object arg) {
    nb::object value = co_await kesmo::to_thread(fn, arg);
    co_return value;
}

// Awaits `obj.method()` and returns an attribute of its result (accessors as awaitable and as result).
Task await_method(nb::object obj, std::string method, std::string attr) {
    nb::object result = co_await obj.attr(method.c_str())();
    co_return result.attr(attr.c_str());
}

Task variadic(nb::args args, nb::kwargs kwargs) {
    co_return nb::make_tuple(args, kwargs);
}

// Every kind of Python reference can be awaited, as an lvalue or a temporary.
static_assert(requires(kesmo::detail::CoroPromise & p, nb::handle h, nb::object o, nb::str s) {
    p.await_transform(h);
    p.await_transform(o);
    p.await_transform(std::move(o));
    p.await_transform(s);
    p.await_transform(std::move(s));
    p.await_transform(echo(o));
});

}  // namespace

NB_MODULE(_test_bridge, m) {
    kesmo::install_error_translators();
    kesmo::def_coroutine(m, "echo", echo, nb::arg("awaitable"));
    kesmo::def_coroutine(m, "guarded", guarded, nb::arg("awaitable"), nb::arg("on_exit"));
    kesmo::def_coroutine(m, "catching", catching, nb::arg("awaitable"), nb::arg("how") = "return",
                         nb::arg("on_exit").none() = nb::none());
    kesmo::def_coroutine(m, "failing", failing, nb::arg("kind"));
    kesmo::def_coroutine(m, "starts", starts, nb::arg("on_start"), nb::arg("on_exit"));
    kesmo::def_coroutine(m, "nested", nested, nb::arg("make_awaitable"), nb::arg("times"));
    kesmo::def_coroutine(m, "scaled", scaled, nb::arg("x"), nb::kw_only(), nb::arg("factor") = 2,
                         "Returns x times factor, after a turn of the loop.");
    kesmo::def_coroutine(m, "blocking_sum", blocking_sum, nb::arg("n"));
    kesmo::def_coroutine(m, "in_thread", in_thread, nb::arg("fn"), nb::arg("arg"));
    kesmo::def_coroutine(m, "await_method", await_method, nb::arg("obj"), nb::arg("method"), nb::arg("attr"));
    kesmo::def_coroutine(m, "variadic", variadic, nb::arg("args"), nb::arg("kwargs"));
    // A plain nanobind function returning a Task also returns a coroutine object (unnamed, unmarked).
    m.def("plain_echo", [](nb::object awaitable) { return echo(std::move(awaitable)); });
    m.def("live_frames", [] { return kesmo::live_coroutine_frames(); });
}
