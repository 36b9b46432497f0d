#include "core/gil.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <vector>

#include "core/confine.hpp"
#include "core/coro.hpp"
#include "core/process.hpp"
#include "core/py.hpp"

namespace kesmo {

namespace {

// How far the host's end has come.
enum Stage : int {
    kRunning,
    kEnding,  // an exit handler ends what runs on other threads: no call into the package begins there any more
    kGone,    // the wait is over: no thread but the finalizing one takes the lock back or goes on with a frame
};

// A thread that has entered a native frame, and how deep it is in them now. Kept while the thread lives, then
// taken over by a later thread.
struct FrameThread {
    int depth = 0;
    unsigned long ident = 0;
    std::atomic<bool> free{false};
    FrameThread *next = nullptr;
};

// The record of the host's end that the package's modules share (see the header). Its layout is checked by its
// size and version: a module of another build keeps one of its own.
struct HostEnd {
    std::uint32_t size = sizeof(HostEnd);
    std::uint32_t version = 2;
    std::atomic<int> stage{kRunning};
    std::atomic<pthread_t> finalizing_thread{};
    std::atomic<int> taking{0};  // threads between deciding to take the lock and having it
    std::atomic<int> held{0};    // alive `HeldForExit` objects
    std::atomic<int> frames{0};  // alive `NativeFrame` objects, of every thread
    pthread_key_t thread_key{};  // this thread's `FrameThread`
    FrameThread *threads = nullptr;
    double deadline = 0;  // the end of the exit handlers' wait, set by the first of them
    StartedCoroutine *started = nullptr;
    std::vector<unsigned long> disturbed;  // the threads the host's end disturbed (by their idents); GIL held
    bool sigint_exit = false;  // the interpreter's note of an end by Ctrl-C, as its first hook saw it; GIL held
};

constexpr const char *kHostEndKey = "kesmo_agent_backend.optimizer: the host's end";
constexpr double kEndWaitSeconds = 10.0;
// The last part of that wait, after the threads still inside native frames were interrupted (see `end_runs`).
constexpr double kInterruptedWaitSeconds = 2.0;

std::atomic<HostEnd *> g_end{nullptr};

// A process the host forks has only the thread that forked: the frames, coroutines and work of the others are
// not its own, and its own end must not wait for them (nor try to cancel tasks of loops that no thread runs).
void forked_child() noexcept {
    HostEnd *end = g_end.load();
    if (!end) return;
    auto *own = static_cast<FrameThread *>(pthread_getspecific(end->thread_key));
    for (FrameThread *t = end->threads; t; t = t->next) {
        if (t == own) continue;
        t->depth = 0;
        t->free.store(true);
    }
    end->frames.store(own ? own->depth : 0);
    end->held.store(0);
    end->taking.store(0);
    StartedCoroutine *kept = nullptr;
    for (StartedCoroutine *c = end->started, *next; c; c = next) {
        next = c->next;
        if (pthread_equal(c->thread, pthread_self())) {
            c->prev = nullptr;
            c->next = std::exchange(kept, c);
            if (c->next) c->next->prev = c;
        } else {
            c->listed = false;  // its coroutine, if it ever goes in this process, leaves no list
        }
    }
    end->started = kept;
}

HostEnd *make_host_end() {
    auto *end = new HostEnd;
    auto release = [](void *thread) { static_cast<FrameThread *>(thread)->free.store(true); };
    if (pthread_key_create(&end->thread_key, release) != 0) std::terminate();
    ::pthread_atfork(nullptr, nullptr, &forked_child);
    return end;
}

// The shared record, found or made on first use. First used with the lock held (a module's load, a frame, a
// release of the lock); a use without it before that (none is known) gets a record of its own.
HostEnd &host_end() noexcept {
    if (HostEnd *end = g_end.load(std::memory_order_acquire)) return *end;
    HostEnd *found = nullptr;
    PyObject *shared = PyGILState_Check() ? PyInterpreterState_GetDict(PyInterpreterState_Get()) : nullptr;
    if (shared) {
        PyObject *capsule = PyDict_GetItemString(shared, kHostEndKey);  // borrowed
        if (capsule && PyCapsule_IsValid(capsule, kHostEndKey)) {
            auto *other = static_cast<HostEnd *>(PyCapsule_GetPointer(capsule, kHostEndKey));
            if (other->size == sizeof(HostEnd) && other->version == HostEnd().version) found = other;
        }
        if (!found) {
            found = make_host_end();
            PyObject *made = PyCapsule_New(found, kHostEndKey, nullptr);  // never freed, like the record
            if (!made || PyDict_SetItemString(shared, kHostEndKey, made) < 0) PyErr_Clear();
            Py_XDECREF(made);
        }
    } else {
        found = make_host_end();
    }
    HostEnd *expected = nullptr;
    if (!g_end.compare_exchange_strong(expected, found)) return *expected;
    return *found;
}

// This thread's record, made (or taken over from an ended thread) on first use. GIL held.
FrameThread &this_thread() noexcept {
    HostEnd &end = host_end();
    if (void *own = pthread_getspecific(end.thread_key)) return *static_cast<FrameThread *>(own);
    FrameThread *t = end.threads;
    while (t && !t->free.load()) t = t->next;
    if (!t) {
        t = new FrameThread;
        t->next = std::exchange(end.threads, t);
    }
    t->depth = 0;
    t->ident = PyThread_get_thread_ident();
    t->free.store(false);
    pthread_setspecific(end.thread_key, t);
    return *t;
}

// For a thread inside a frame of ours past the host's end: it has released the interpreter's lock, and its
// children are ended; what its frames hold goes with the process.
[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();
}

bool finalizing_thread() {
    HostEnd &end = host_end();
    return end.stage.load() != kRunning && pthread_equal(end.finalizing_thread.load(), pthread_self());
}

// Whether this thread, without the lock, may take it now, counted among those taking it when so: not once the
// host's end has reached `stage` (but for the thread that ends the interpreter).
bool begin_taking(Stage stage) noexcept {
    HostEnd &end = host_end();
    end.taking.fetch_add(1);
    if (!_Py_IsFinalizing() && (end.stage.load() < stage || finalizing_thread())) return true;
    end.taking.fetch_sub(1);
    return false;
}

template <typename Done>
void wait_until(double until, Done done) {
    while (!done() && process::monotonic_seconds() < until) ::usleep(1000);
}

// A Ctrl-C that ends the host's main program makes the interpreter end the process by SIGINT, as a shell expects,
// by a note it keeps; but any thread that evaluates a text (`eval`, `exec` of a string, as `namedtuple` and
// `dataclass` do) clears that note. The operations running on other threads go on while the host's end waits for
// them (one imports the agents SDK, say), so the note is read at the end's first hook and put back when its
// wait is over. Nothing public tells the note (`sys.last_exc` is also set by consoles that show an error).
extern "C" int kesmo_sigint_exit_noted(void);
extern "C" void kesmo_note_sigint_exit(void);

// The threads still inside native frames when the wait is nearly over run code that the cancellation did not
// reach: Python code that a frame called and that takes long (a function of the host's, say). An
// `asyncio.CancelledError` is raised in that code when it next runs (as a signal's KeyboardInterrupt would be), so
// that their frames end while the interpreter still runs. GIL held.
void interrupt_threads_in_frames(HostEnd &end) {
    PyObject *asyncio = PyImport_ImportModule("asyncio");
    PyObject *cancelled = asyncio ? PyObject_GetAttrString(asyncio, "CancelledError") : nullptr;
    Py_XDECREF(asyncio);
    if (!cancelled) {
        PyErr_Clear();
        return;
    }
    const unsigned long self = PyThread_get_thread_ident();
    for (FrameThread *t = end.threads; t; t = t->next)
        if (!t->free.load() && t->depth > 0 && t->ident != self) PyThreadState_SetAsyncExc(t->ident, cancelled);
    Py_DECREF(cancelled);
}

// Whether `frame` (a thread's innermost) waits in an event loop's selector for new work, rather than in the
// closing of `asyncio.run`'s loop, after which that thread goes on to end.
bool waits_for_work(nb::handle frame) {
    const auto is = [](nb::handle f, const char *module, const char *function) {
        return equals(f.attr("f_code").attr("co_name"), function) &&
               equals(f.attr("f_globals").attr("get")("__name__"), module);
    };
    if (!is(frame, "selectors", "select")) return false;
    for (nb::object f = frame.attr("f_back"); !f.is_none(); f = f.attr("f_back"))
        if (is(f, "asyncio.runners", "close")) return false;
    return true;
}

// Whether the threads that the host's end disturbed (it cancelled their tasks, ended their commands, refused their
// calls) are done with what followed in the host's code: each has ended (no Python frame left) or waits in its
// event loop for new work. So a thread that the host's end made print a traceback, say, does not write it while
// the interpreter ends (which may end the thread holding the stream's lock). GIL held.
bool disturbed_quiet(const HostEnd &end) {
    try {
        nb::object frames = module_attr("sys", "_current_frames")();
        for (unsigned long ident : end.disturbed) {
            nb::object key = nb::int_(ident);
            PyObject *frame = PyDict_GetItemWithError(frames.ptr(), key.ptr());  // borrowed
            if (!frame && PyErr_Occurred()) raise_python_error();
            if (frame && !waits_for_work(frame)) return false;
        }
    } catch (nb::python_error &) {
        // nothing more can be told: the wait ends
    }
    return true;
}

// The threads other than this one that are inside native frames or have coroutines of ours started. GIL held.
void note_disturbed(HostEnd &end) {
    const unsigned long self = PyThread_get_thread_ident();
    auto note = [&](unsigned long ident) {
        if (ident != self && std::find(end.disturbed.begin(), end.disturbed.end(), ident) == end.disturbed.end())
            end.disturbed.push_back(ident);
    };
    for (FrameThread *t = end.threads; t; t = t->next)
        if (!t->free.load() && t->depth > 0) note(t->ident);
    for (StartedCoroutine *c = end.started; c; c = c->next) note(static_cast<unsigned long>(c->thread));
}

// Before the interpreter joins its threads: the children of the tools end, and none starts any more, but on the
// host's threads that the interpreter waits for (the main thread is the one running this).
void end_children() {
    host_end().sigint_exit |= kesmo_sigint_exit_noted() != 0;
    std::vector<pthread_t> spared;
    try {
        nb::object threading = import("threading");
        nb::object main = threading.attr("main_thread")();
        // A pool's workers are joined by the pool's own exit handler, whatever work they serve.
        nb::object workers = getattr_or(import("concurrent.futures.thread"), "_threads_queues", nb::dict());
        for (nb::handle thread : threading.attr("enumerate")()) {
            const bool worker = PySequence_Contains(workers.ptr(), thread.ptr()) != 0;
            if (thread.is(main) || worker || truthy(thread.attr("daemon"))) continue;
            nb::object ident = thread.attr("ident");
            if (!ident.is_none()) spared.push_back(static_cast<pthread_t>(nb::cast<unsigned long>(ident)));
        }
    } catch (nb::python_error &) {
        spared.clear();  // the threads not known: none spared, as before the host's end could tell them
    }
    PyErr_Clear();
    process::end_runs_except(spared);
}

// The interpreter's exit handlers, its last step before it ends the threads it did not join (see the header). The
// first module's handler ends what runs on other threads for all of them; each waits for its own tools' folders.
void end_runs() {
    HostEnd &end = host_end();
    process::end_all_runs();
    const bool first = end.stage.load() == kRunning;
    end.sigint_exit |= kesmo_sigint_exit_noted() != 0;
    if (first) {
        end.deadline = process::monotonic_seconds() + kEndWaitSeconds;
        end.finalizing_thread.store(pthread_self());
        end.stage.store(kEnding);
        note_disturbed(end);
        cancel_coroutines_elsewhere();
    }
    const double until = end.deadline;
    PyThreadState *state = PyEval_SaveThread();
    confine::await_private_dirs(std::max(0.0, until - process::monotonic_seconds()));
    if (first) {
        const int own = this_thread().depth;
        const auto elsewhere = [&] { return end.frames.load() - own; };
        const auto done = [&] { return elsewhere() == 0 && end.held.load() == 0; };
        wait_until(until - kInterruptedWaitSeconds, done);
        if (elsewhere() > 0) {
            PyEval_RestoreThread(state);
            interrupt_threads_in_frames(end);
            state = PyEval_SaveThread();
        }
        wait_until(until, done);
        wait_until(until, [&] {
            PyEval_RestoreThread(state);
            const bool quiet = disturbed_quiet(end);
            state = PyEval_SaveThread();
            return quiet;
        });
        end.stage.store(kGone);
    }
    wait_until(until, [&] { return end.taking.load() == 0; });
    PyEval_RestoreThread(state);
    if (first && end.sigint_exit) kesmo_note_sigint_exit();
}

}  // namespace

HeldForExit::HeldForExit() noexcept {
    host_end().held.fetch_add(1);
}

HeldForExit::~HeldForExit() {
    host_end().held.fetch_sub(1);
}

NativeFrame::NativeFrame(Kind kind, std::nothrow_t) noexcept {
    // Counted before the stage is read, as the exit handler moves the stage before it reads the count: either
    // this thread sees the host's end, or the handler sees this frame.
    HostEnd &end = host_end();
    end.frames.fetch_add(1);
    FrameThread &thread = this_thread();
    outermost_ = thread.depth++ == 0;
    const int stage = end.stage.load();
    const bool refused =
        stage == kGone ? outermost_ || kind == kCall : stage == kEnding && outermost_ && kind == kCall;
    entered_ = !refused || finalizing_thread();
    if (entered_) return;
    --thread.depth;
    end.frames.fetch_sub(1);
    if (stage == kEnding) {  // what the host's code does with the refusal is waited for, as for a cancellation
        std::vector<unsigned long> &d = end.disturbed;
        try {
            if (std::find(d.begin(), d.end(), thread.ident) == d.end()) d.push_back(thread.ident);
        } catch (const std::bad_alloc &) {
        }
    }
}

NativeFrame::NativeFrame(Kind kind) : NativeFrame(kind, std::nothrow) {
    if (entered_) return;
    set_refusal_error();
    throw nb::python_error();
}

NativeFrame::~NativeFrame() {
    if (!entered_) return;
    --this_thread().depth;
    host_end().frames.fetch_sub(1);
}

void NativeFrame::set_refusal_error() noexcept {
    PyErr_SetString(PyExc_RuntimeError,
                    "cannot call into kesmo_agent_backend.optimizer after the interpreter's shutdown began");
}

bool ending_elsewhere() noexcept {
    return host_end().stage.load() != kRunning && !finalizing_thread();
}

void list_started(StartedCoroutine &c) noexcept {
    HostEnd &end = host_end();
    c.prev = nullptr;
    c.next = std::exchange(end.started, &c);
    if (c.next) c.next->prev = &c;
    c.listed = true;
}

void unlist_started(StartedCoroutine &c) noexcept {
    if (!c.listed) return;
    (c.prev ? c.prev->next : host_end().started) = c.next;
    if (c.next) c.next->prev = c.prev;
    c.listed = false;
}

StartedCoroutine *first_started() noexcept {
    return host_end().started;
}

bool may_take_gil() noexcept {
    return begin_taking(kEnding);
}

void gil_taken() noexcept {
    host_end().taking.fetch_sub(1);
}

PyThreadState *release_gil() noexcept {
    host_end();  // found while the lock is held
    return PyEval_SaveThread();
}

void take_gil_back(PyThreadState *state) noexcept {
    if (!begin_taking(kGone)) wait_for_the_end();
    PyEval_RestoreThread(state);
    gil_taken();
}

void install_exit_hooks() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    host_end();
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
