#include "core/gil.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/confine.hpp"
#include "core/coro.hpp"
#include "core/process.hpp"
#include "core/py.hpp"

namespace kesmo {

namespace {

// How far the host's end has come (each module of the package has its own, set by its own exit handler).
enum Stage : int {
    kRunning,
    kEnding,   // the exit handler ends what runs on other threads: no operation starts there any more
    kClosed,   // ... and no thread enters a native frame that it was not in already
    kGone,     // the handler has returned: no thread but the finalizing one takes the lock back or enters a frame
};
std::atomic<int> g_stage{kRunning};
std::atomic<pthread_t> g_finalizing_thread{};
// Threads between deciding to take the lock and having it: the exit handler lets them through before the
// interpreter would end them.
std::atomic<int> g_taking{0};
// Alive `HeldForExit` objects.
std::atomic<int> g_held{0};
// Alive `NativeFrame` objects, of every thread and of this one.
std::atomic<int> g_frames{0};
thread_local int t_frames = 0;

constexpr double kEndWaitSeconds = 10.0;

[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();
}

bool finalizing_thread() {
    return g_stage.load() != kRunning && pthread_equal(g_finalizing_thread.load(), pthread_self());
}

bool ending_for_this_thread() {
    if (_Py_IsFinalizing()) return true;
    return g_stage.load() == kGone && !finalizing_thread();
}

// The end of the wait of the host's end, one for all the modules of the package (each has its own exit handler):
// the first handler to ask sets it, in the interpreter's own dictionary. GIL held.
double shared_deadline() {
    const double own = process::monotonic_seconds() + kEndWaitSeconds;
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!shared) return own;
    static constexpr const char *kKey = "kesmo_agent_backend.optimizer: the end of the host's exit wait";
    PyObject *set = PyDict_GetItemString(shared, kKey);  // borrowed
    if (set && PyFloat_Check(set)) return PyFloat_AS_DOUBLE(set);
    PyObject *value = PyFloat_FromDouble(own);
    if (!value || PyDict_SetItemString(shared, kKey, value) < 0) PyErr_Clear();
    Py_XDECREF(value);
    return own;
}

template <typename Done>
void wait_until(double until, Done done) {
    while (!done() && process::monotonic_seconds() < until) ::usleep(1000);
}

// A Ctrl-C that ends the host's main program makes the interpreter end the process by SIGINT, as a shell expects;
// but any thread that evaluates a text meanwhile (`eval`, `exec` of a string, as `namedtuple` and `dataclass` do)
// clears the interpreter's record of it. The other threads ran while the exit handler waited (the agents SDK being
// imported, say), so the record is made again, the way the interpreter makes it: a text evaluated at the top level
// that raises KeyboardInterrupt. Not in an interactive session, where the last error shown says nothing of the end.
void keep_the_end_by_ctrl_c() {
    try {
        nb::object sys = import("sys");
        nb::object last = getattr_or(sys, "last_exc", nb::none());
        if (!PyObject_TypeCheck(last.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_KeyboardInterrupt))) return;
        if (hasattr(sys, "ps1") || truthy(sys.attr("flags").attr("interactive"))) return;
        nb::dict globals;
        globals["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
        PyObject *r = PyRun_String("raise KeyboardInterrupt", Py_file_input, globals.ptr(), globals.ptr());
        Py_XDECREF(r);
        PyErr_Clear();
    } catch (nb::python_error &) {
        // the end goes as the interpreter has it
    }
}

// Before the interpreter joins its threads: every child of the agents' tools ends, and none starts any more.
void end_children() {
    process::end_all_runs();
}

// The interpreter's exit handlers, its last step before it ends the threads it did not join (see the header).
void end_runs() {
    g_finalizing_thread.store(pthread_self());
    g_stage.store(kEnding);
    process::end_all_runs();
    const double until = shared_deadline();
    cancel_coroutines_elsewhere();
    PyThreadState *state = PyEval_SaveThread();
    const auto elsewhere = [] { return g_frames.load() - t_frames; };
    confine::await_private_dirs(std::max(0.0, until - process::monotonic_seconds()));
    wait_until(until, [&] { return elsewhere() == 0 && g_held.load() == 0; });
    g_stage.store(kClosed);
    wait_until(until, [&] { return elsewhere() == 0; });
    g_stage.store(kGone);
    wait_until(until, [] { return g_taking.load() == 0; });
    PyEval_RestoreThread(state);
    keep_the_end_by_ctrl_c();
}

}  // namespace

HeldForExit::HeldForExit() noexcept {
    g_held.fetch_add(1);
}

HeldForExit::~HeldForExit() {
    g_held.fetch_sub(1);
}

NativeFrame::NativeFrame() noexcept {
    // Counted before the stage is read, as the exit handler moves the stage before it reads the count: either
    // this thread sees the host's end, or the handler sees this frame.
    g_frames.fetch_add(1);
    ++t_frames;
    const int stage = g_stage.load();
    if (stage < kClosed || finalizing_thread() || (stage == kClosed && t_frames > 1)) return;
    --t_frames;
    g_frames.fetch_sub(1);
    stop_this_thread();
}

NativeFrame::~NativeFrame() {
    --t_frames;
    g_frames.fetch_sub(1);
}

void stop_this_thread() noexcept {
    PyEval_SaveThread();
    wait_for_the_end();
}

bool ending_elsewhere() noexcept {
    return g_stage.load() != kRunning && !finalizing_thread();
}

bool may_take_gil() noexcept {
    g_taking.fetch_add(1);
    if (!ending_for_this_thread()) return true;
    g_taking.fetch_sub(1);
    return false;
}

void gil_taken() noexcept {
    g_taking.fetch_sub(1);
}

void take_gil_back(PyThreadState *state) noexcept {
    if (!may_take_gil()) wait_for_the_end();
    PyEval_RestoreThread(state);
    gil_taken();
}

void install_exit_hooks() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Registered after the thread pools' own handler (which joins their workers), so that it runs first.
    import("concurrent.futures.thread");
    try {
        module_attr("threading", "_register_atexit")(nb::cpp_function(&end_children));
    } catch (nb::python_error &) {
        // Loaded while the interpreter already shuts down: nothing will join the threads it runs on.
    }
    module_attr("atexit", "register")(nb::cpp_function(&end_runs));
}

}  // namespace kesmo
