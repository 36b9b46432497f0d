#include "core/gil.hpp"

#include <pthread.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>

#include "core/process.hpp"
#include "core/py.hpp"

// ---- a thread the interpreter ends leaves our frames as they are ------------------------------------------

// Every frame of ours names the C++ runtime's routine for its unwinding; the link sends those calls here first
// (`--wrap=__gxx_personality_v0`, CMakeLists.txt). An unwinding forced on a thread is its end (`pthread_exit`, which
// the interpreter calls on each thread that asks for its lock once it is finishing): it passes our frames as it
// passes the interpreter's own C frames, running none of their destructors (which would drop Python objects without
// the lock) and entering none of their handlers (a catch-all that does not rethrow would abort the process). What
// those frames hold goes with the process, as what the thread's Python frames hold does.
extern "C" _Unwind_Reason_Code __real___gxx_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                           _Unwind_Exception *, _Unwind_Context *);
extern "C" _Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                           _Unwind_Exception_Class kind, _Unwind_Exception *exception,
                                                           _Unwind_Context *context) {
    if (actions & _UA_FORCE_UNWIND) return _URC_CONTINUE_UNWIND;
    return __real___gxx_personality_v0(version, actions, kind, exception, context);
}

namespace kesmo {

namespace {

// Once the exit handler has run, only the thread that ran it (the one that ends the interpreter) asks for the lock
// from a wait; `asking` counts the threads between deciding to ask and having it.
std::atomic<bool> g_ending{false};
std::atomic<pthread_t> g_ender{};
std::atomic<int> g_asking{0};
// Alive `HeldToTheEnd` objects; whether `after_interpreter` has begun.
std::atomic<int> g_held{0};
std::atomic<bool> g_gone{false};

// The longest the exit handler lets threads that were already asking have the lock: each holds it only to ask a
// task or two whether it was cancelled.
constexpr double kAskingSeconds = 1.0;
// The longest the process's end waits for native work still under way: a command's supervisor has 2 s to end
// everything before it is killed; a snapshot write puts back what it staged.
constexpr double kHeldSeconds = 10.0;

// A process the host forks has only the thread that forked (which was in no work of ours: it held the lock): it
// asks for the lock as the one that ends, and none of the other threads' work is its own.
void forked_child() noexcept {
    g_asking.store(0);
    g_ender.store(pthread_self());
    g_held.store(0);
}

// The interpreter's exit handlers: the threads that wait for a child stop asking for the lock (the interpreter
// would end them there, before their clean-up); those already asking have it first. GIL held.
void stop_asking() {
    g_ender.store(pthread_self());
    g_ending.store(true);
    if (g_asking.load() == 0) return;
    const double until = process::monotonic_seconds() + kAskingSeconds;
    Py_BEGIN_ALLOW_THREADS
    while (g_asking.load() > 0 && process::monotonic_seconds() < until) ::usleep(1000);
    Py_END_ALLOW_THREADS
}

// The interpreter is gone (no Python code runs any more): what still runs of the agents' tools ends, and the
// threads that waited for it (their lock never given back) remove their private folders, and a snapshot write
// finishes or is put back, before the process ends.
void after_interpreter() {
    g_gone.store(true);
    process::end_all_runs();
    const double until = process::monotonic_seconds() + kHeldSeconds;
    while (g_held.load() > 0 && process::monotonic_seconds() < until) ::usleep(1000);
}

}  // namespace

HeldToTheEnd::HeldToTheEnd() noexcept {
    g_held.fetch_add(1);
}

HeldToTheEnd::~HeldToTheEnd() {
    g_held.fetch_sub(1);
}

bool interpreter_gone() noexcept {
    return g_gone.load();
}

namespace detail {

bool may_ask_for_gil() noexcept {
    g_asking.fetch_add(1);
    if (!g_ending.load() || pthread_equal(g_ender.load(), pthread_self())) return true;
    g_asking.fetch_sub(1);
    return false;
}

void asked_for_gil() noexcept {
    g_asking.fetch_sub(1);
}

}  // namespace detail

void install_exit_hooks() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    ::pthread_atfork(nullptr, nullptr, &forked_child);
    module_attr("atexit", "register")(nb::cpp_function(&stop_asking));
    if (Py_AtExit(&after_interpreter) != 0) std::atexit(&after_interpreter);
}

}  // namespace kesmo
