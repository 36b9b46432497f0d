#include "core/gil.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "core/confine.hpp"
#include "core/process.hpp"
#include "core/py.hpp"

namespace kesmo {

namespace {

// Set by the exit handler: from then on a thread that would take the lock back waits instead (but for the
// thread that runs the handler, which goes on to finalize the interpreter).
std::atomic<bool> g_interpreter_ending{false};
std::atomic<pthread_t> g_finalizing_thread{};
// Threads between deciding to take the lock and having it: the exit handler lets them through before the
// interpreter would end them.
std::atomic<int> g_taking{0};
// Alive `HeldForExit` objects.
std::atomic<int> g_held{0};

constexpr double kEndWaitSeconds = 10.0;

[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();
}

bool ending_for_this_thread() {
    if (_Py_IsFinalizing()) return true;
    return g_interpreter_ending.load() && !pthread_equal(g_finalizing_thread.load(), pthread_self());
}

// Before the interpreter joins its threads: every child of the agents' tools ends, and none starts any more.
void end_children() {
    process::end_all_runs();
}

// The interpreter's exit handlers, its last step before it ends the threads it did not join: the tools' runs
// are ended and their folders removed, and threads on their way to the lock get it first.
void end_runs() {
    g_finalizing_thread.store(pthread_self());
    g_interpreter_ending.store(true);
    process::end_all_runs();
    PyThreadState *state = PyEval_SaveThread();
    const double until = process::monotonic_seconds() + kEndWaitSeconds;
    confine::await_private_dirs(kEndWaitSeconds);
    while (g_held.load() > 0 && process::monotonic_seconds() < until) ::usleep(1000);
    while (g_taking.load() > 0 && process::monotonic_seconds() < until) ::usleep(1000);
    PyEval_RestoreThread(state);
}

}  // namespace

HeldForExit::HeldForExit() noexcept {
    g_held.fetch_add(1);
}

HeldForExit::~HeldForExit() {
    g_held.fetch_sub(1);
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
