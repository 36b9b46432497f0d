// The coroutine bridge: C++20 coroutines that await Python awaitables and that Python awaits.
//
// A function returning `kesmo::Task` is a C++ coroutine. Returned to Python (directly from a nanobind
// function or through `kesmo::def_coroutine`) it becomes a Python coroutine object: `await`,
// `asyncio.run`, `create_task`, `gather` and `wait_for` accept it. Calling the function runs nothing; the
// body starts when the object is first driven.
//
// Inside the body, `co_await x` works on any Python awaitable `x` (`nb::handle`/`nb::object`, or another
// `kesmo::Task`) and behaves like `yield from x.__await__()`: what the awaitable yields (asyncio futures)
// goes up to the event loop unchanged, `throw()` reaches the awaitable first, and its return value (any
// object: a tuple or an exception object too) is the value of the `co_await` expression (`nb::object`).
// The body ends with `co_return value;` (anything `nb::cast` accepts; `co_return nb::none();` for None):
// flowing off the end of a coroutine without `co_return` is undefined behaviour.
//
// Errors, the rule to remember:
//   - an `Exception` raised by the awaited object resumes the body as `nb::python_error`: catch it, or let it
//     propagate (it then leaves the coroutine unchanged);
//   - a BaseException that is not an `Exception` (`asyncio.CancelledError`, `KeyboardInterrupt`,
//     `SystemExit`, `GeneratorExit`) resumes the body as `kesmo::Interrupt`, which derives from neither
//     `std::exception` nor `nb::python_error`, so ordinary handlers let it through. Never swallow it: a
//     `catch (...)` must rethrow. It leaves the coroutine as the original Python exception;
//   - `close()` of a suspended coroutine and garbage collection of an unfinished one destroy the C++ frame:
//     destructors run, catch blocks do not. Cleanup that must happen on every path (temporary
//     directories, child processes) belongs in RAII objects whose destructors do not throw;
//   - a `StopIteration` escaping the body becomes `RuntimeError("coroutine raised StopIteration")`; any other
//     C++ exception escaping it is translated by nanobind's exception translators.
// Python calls made directly in the body (not awaited) raise `nb::python_error` whatever the exception is;
// where such a call can raise a BaseException that must pass, test `kesmo::is_exception(e)` and rethrow.
// A thread that the interpreter ends as it finishes (core/gil.hpp) leaves a body where it is: nothing of it runs.
//
// Rules for coroutine functions (checked where possible):
//   - parameters by value (`nb::object`, `std::string`, ...): the frame outlives the call, so a reference or
//     pointer parameter would dangle;
//   - no capturing lambdas as coroutine functions (the captures live in the closure, not in the frame);
//   - work handed to another thread (`to_thread`, `run_blocking`) captures by value: cancelling the await
//     does not stop the thread, and the frame may be gone when the thread still runs;
//   - the GIL is held whenever the body runs: never keep an `nb::gil_scoped_release` across a `co_await`.
//
// Example:
//   kesmo::Task run_agent(nb::object agent, std::string input) {
//       TempDir dir;                                   // RAII: removed on success, error, cancel, close, GC
//       nb::object runner = kesmo::module_attr("agents", "Runner");
//       try {
//           nb::object result = co_await runner.attr("run")(agent, input, "max_turns"_a = 10);
//           co_return result.attr("final_output");
//       } catch (nb::python_error &e) {                // Exception only: CancelledError passes through
//           if (!e.matches(kesmo::module_attr("agents", "MaxTurnsExceeded"))) throw;
//       }
//       co_return nb::none();
//   }
//   static kesmo::Registration reg(order, [](nb::module_ &m) {
//       kesmo::def_coroutine(m, "run_agent", run_agent, nb::arg("agent"), nb::kw_only(), nb::arg("input"));
//   });
//
// Garbage collection sees the awaitable currently awaited; objects held in the C++ frame's parameters and
// locals are invisible to it (kept alive, never freed early, but a reference cycle through them back to the
// coroutine object is not collected until the coroutine finishes or is closed). So await temporaries or
// `co_await std::move(x)`: the frame then holds no hidden reference to what it waits on.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/gil.hpp"
#include "core/py.hpp"

namespace kesmo {

// A BaseException that is not an `Exception` (cancellation, KeyboardInterrupt, SystemExit, GeneratorExit)
// crossing a `co_await`. Let it propagate; it leaves the coroutine as the Python exception it carries.
class Interrupt {
  public:
    explicit Interrupt(nb::object exc) noexcept : exc_(std::move(exc)) {}
    // The Python exception instance.
    nb::handle value() const noexcept { return exc_; }
    // Sets the exception as the current Python error (consumes it).
    void restore() noexcept;

  private:
    nb::object exc_;
};

// True for an ordinary Python error (an `Exception`), false for what must pass through (BaseException only).
inline bool is_exception(const nb::python_error &e) noexcept {
    return e.matches(PyExc_Exception);
}

// Number of C++ coroutine frames alive (for leak tests).
std::size_t live_coroutine_frames() noexcept;

class Task;

namespace detail {

struct CoroPromise;
using CoroHandle = std::coroutine_handle<CoroPromise>;

// The iterator `await x` would delegate to (x itself for a native coroutine, else `x.__await__()`).
nb::object await_iterator(nb::handle awaitable);

// Wraps a frame in a new Python coroutine object, which owns and drives it from then on.
nb::object wrap_frame(CoroHandle frame);

class Awaiter {
  public:
    Awaiter(CoroPromise *promise, nb::object iter) noexcept : promise_(promise), iter_(std::move(iter)) {}
    Awaiter(Awaiter &&) noexcept = default;
    Awaiter(const Awaiter &) = delete;
    bool await_ready() const noexcept { return false; }
    void await_suspend(CoroHandle) noexcept;
    nb::object await_resume();

  private:
    CoroPromise *promise_;
    nb::object iter_;
};

// State shared between the frame and the Python object driving it. All references are strong; they move
// between the two without the frame ever calling back into the driver.
struct CoroPromise {
    PyObject *await_iter = nullptr;  // out: iterator the frame is now suspended on
    PyObject *value = nullptr;       // in: result of that iterator
    PyObject *exc = nullptr;         // in: exception raised by that iterator
    PyObject *result = nullptr;      // out: the co_return value
    PyObject *error = nullptr;       // out: the exception that ended the body

    CoroPromise() noexcept;
    ~CoroPromise();
    CoroPromise(const CoroPromise &) = delete;

    Task get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept;

    template <typename T>
    void return_value(T &&value) {
        if constexpr (std::is_base_of_v<nb::handle, std::decay_t<T>>)
            set_result(nb::borrow(value));
        else if constexpr (std::is_convertible_v<T, nb::object>)  // attribute and item accessors
            set_result(nb::object(std::forward<T>(value)));
        else
            set_result(nb::cast(std::forward<T>(value)));
    }
    void set_result(nb::object value) noexcept;

    // Any Python object (`nb::handle`, `nb::object`, `nb::str`, ...). A temporary or moved `nb::object` is
    // not kept by the frame, where the collector could not see it.
    template <typename T>
    requires std::is_base_of_v<nb::handle, std::remove_cvref_t<T>> Awaiter await_transform(T &&awaitable) {
        if constexpr (!std::is_lvalue_reference_v<T> &&
                      std::is_base_of_v<nb::object, std::remove_cvref_t<T>>) {
            nb::object owned = std::move(awaitable);
            return Awaiter(this, await_iterator(owned));
        } else {
            return Awaiter(this, await_iterator(awaitable));
        }
    }
    Awaiter await_transform(Task &&task);
};

}  // namespace detail

// The return type of a C++ coroutine function. Move-only; owns the frame until it is handed to Python.
class Task {
  public:
    using promise_type = detail::CoroPromise;

    Task() noexcept = default;
    explicit Task(detail::CoroHandle frame) noexcept : frame_(frame) {}
    Task(Task &&other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    Task &operator=(Task &&other) noexcept {
        if (this != &other) {
            reset();
            frame_ = std::exchange(other.frame_, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() { reset(); }

    // The Python coroutine object that runs this frame; the Task is empty afterwards.
    nb::object into_python() &&;

  private:
    void reset() noexcept;
    detail::CoroHandle frame_;
};

// ---- awaiting work on a worker thread -------------------------------------------------------------------

// `asyncio.to_thread(fn, *args)`, looked up at call time: `co_await kesmo::to_thread(fn, a, b)`.
template <typename... Args>
nb::object to_thread(nb::handle fn, Args &&...args) {
    return module_attr("asyncio", "to_thread")(fn, std::forward<Args>(args)...);
}

// Runs `work()` (C++ only: no Python objects) on a worker thread without the GIL, through
// `asyncio.to_thread`; the awaited value is `nb::cast(work())` (None for void). `work` is captured by value
// and may outlive the coroutine when the await is cancelled.
template <typename F>
nb::object run_blocking(F work) {
    using R = std::invoke_result_t<const F &>;
    nb::object fn = nb::cpp_function([work = std::move(work)]() -> nb::object {
        if constexpr (std::is_void_v<R>) {
            {
                GilReleased unlocked;
                work();
            }
            return nb::none();
        } else {
            std::optional<R> value;
            {
                GilReleased unlocked;
                value.emplace(work());
            }
            return nb::cast(std::move(*value));
        }
    });
    return to_thread(fn);
}

// ---- a host's stop reaching synchronous code that blocks the loop ------------------------------------------

// What a blocking wait on the event loop's thread (a child process) asks every few milliseconds, GIL held.
// A signal handler that raises (KeyboardInterrupt, the main job's stops) shows as its error. asyncio.run's
// Ctrl-C handler and `task.cancel()` raise nothing: they request a cancellation that takes effect at the
// task's next await, which a blocked loop reaches only when the wait is over. The request shows at once in
// `cancelling()` of the task it was made of and of every task that task awaits through `await` or `gather`;
// a task awaited through `asyncio.wait` (as the agents SDK runs its tools) learns of it only when the loop
// runs again. So the wait watches the task running now and, where given, the task that started the work it
// serves (the agent run that made the tool), whatever lies between them.
class LoopStop {
  public:
    // `owner`: a weak reference to a task (`current_task_ref()`), or None. GIL held.
    explicit LoopStop(nb::handle owner);
    // Runs pending signal handlers: true when one raised, or when a watched task has a cancellation requested.
    bool requested();
    // Raises what stopped the wait: the signal handler's error, else `asyncio.CancelledError`.
    [[noreturn]] void raise() const;

  private:
    nb::object cancelling_[2];  // bound `cancelling` methods of the watched tasks; null where there is none
};

// A weak reference to the task running on this thread's event loop (None without one), for a `LoopStop`
// made later: a tool made by an agent run keeps it without keeping the task alive.
nb::object current_task_ref();

// ---- coroutine functions --------------------------------------------------------------------------------

namespace detail {

template <typename T>
struct fn_traits : fn_traits<decltype(&std::remove_reference_t<T>::operator())> {};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};

// One parameter of `inspect.Signature`: kind as in `inspect.Parameter` (1 positional-or-keyword,
// 2 var-positional, 3 keyword-only, 4 var-keyword), default null when there is none.
struct ParamSpec {
    const char *name;
    int kind;
    nb::object default_;
};

struct ParamCollector {
    std::vector<ParamSpec> params;
    bool kw_only = false;
    const char *doc = nullptr;
    void add(const nb::arg &a) { params.push_back({a.name_, kw_only ? 3 : 1, nb::object()}); }
    void add(const nb::arg_v &a) { params.push_back({a.name_, kw_only ? 3 : 1, a.value}); }
    void add(const nb::kw_only &) { kw_only = true; }
    void add(const char *d) { doc = d; }
    template <typename T>
    void add(const T &) {}
};

template <typename T>
constexpr int param_kind() {
    if constexpr (std::is_same_v<std::decay_t<T>, nb::args>)
        return 2;
    else if constexpr (std::is_same_v<std::decay_t<T>, nb::kwargs>)
        return 4;
    else
        return 0;
}

template <typename Tuple, std::size_t... I>
bool fix_kinds(std::vector<ParamSpec> &params, std::index_sequence<I...>) {
    if (params.size() != sizeof...(I)) return false;
    constexpr int kinds[] = {param_kind<std::tuple_element_t<I, Tuple>>()..., 0};
    bool after_varargs = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!params[i].name) return false;
        if (kinds[i])
            params[i].kind = kinds[i];
        else if (after_varargs)
            params[i].kind = 3;
        if (kinds[i] == 2) after_varargs = true;
    }
    return true;
}

// The callable object that Python sees: calls `impl`, names the coroutine objects it returns, carries
// `__module__`, `__doc__` and `__signature__` (when `params` is given) and, for a coroutine function, the
// marker that makes `inspect.iscoroutinefunction` true.
nb::object make_function(nb::object impl, nb::handle module_name, const char *name, const char *doc,
                         const std::vector<ParamSpec> *params, bool coroutine);

template <typename Func, typename... Extra>
nb::object bind_function(nb::module_ &m, const char *name, Func &&fn, bool coroutine, const Extra &...extra) {
    using Args = typename fn_traits<std::remove_cvref_t<Func>>::args;
    ParamCollector collect;
    (collect.add(extra), ...);
    bool named = fix_kinds<Args>(collect.params, std::make_index_sequence<std::tuple_size_v<Args>>());
    nb::object impl = nb::cpp_function(std::forward<Func>(fn), nb::name(name), extra...);
    nb::object f = make_function(std::move(impl), m.attr("__name__"), name, collect.doc,
                                 named ? &collect.params : nullptr, coroutine);
    m.attr(name) = f;
    return f;
}

template <typename T>
constexpr bool safe_coroutine_param() {
    return !std::is_reference_v<T> && !std::is_pointer_v<T>;
}

template <typename Tuple, std::size_t... I>
constexpr bool all_safe(std::index_sequence<I...>) {
    return (safe_coroutine_param<std::tuple_element_t<I, Tuple>>() && ...);
}

}  // namespace detail

// Binds the coroutine function `fn` (returning `kesmo::Task`) as `m.<name>`, with nanobind's argument
// annotations (`nb::arg("x")`, `nb::arg("n") = 3`, `nb::kw_only()`, docstring). Python sees a callable that
// returns coroutine objects, answers True to `inspect.iscoroutinefunction`, and has `__name__`,
// `__qualname__`, `__module__`, `__doc__` and (when every parameter is named) `__signature__`.
template <typename Func, typename... Extra>
nb::object def_coroutine(nb::module_ &m, const char *name, Func &&fn, const Extra &...extra) {
    using traits = detail::fn_traits<std::remove_cvref_t<Func>>;
    using Args = typename traits::args;
    constexpr std::size_t arity = std::tuple_size_v<Args>;
    static_assert(std::is_same_v<typename traits::result, Task>, "a coroutine function returns kesmo::Task");
    static_assert(detail::all_safe<Args>(std::make_index_sequence<arity>()),
                  "coroutine parameters are taken by value: the frame outlives the call");
    return detail::bind_function(m, name, std::forward<Func>(fn), true, extra...);
}

// Binds the ordinary function `fn` as `m.<name>` like `m.def` does, as a callable that `inspect.signature`
// understands (`__signature__` when every parameter is named), with `__name__`, `__qualname__`, `__module__`
// and `__doc__`.
template <typename Func, typename... Extra>
nb::object def_function(nb::module_ &m, const char *name, Func &&fn, const Extra &...extra) {
    return detail::bind_function(m, name, std::forward<Func>(fn), false, extra...);
}

}  // namespace kesmo

// Returning a `kesmo::Task` from a nanobind function returns the Python coroutine object.
namespace nanobind::detail {
template <>
struct type_caster<kesmo::Task> {
    NB_TYPE_CASTER(kesmo::Task, const_name("collections.abc.Coroutine"))
    bool from_python(handle, uint8_t, cleanup_list *) noexcept { return false; }
    static handle from_cpp(kesmo::Task &&task, rv_policy, cleanup_list *) noexcept {
        try {
            return std::move(task).into_python().release();
        } catch (python_error &e) {
            e.restore();
            return handle();
        }
    }
};
}  // namespace nanobind::detail
