// Releasing the interpreter's lock around native work that blocks (a child process, a tree's removal), and the
// host's end while native code of ours runs on other threads.
//
// In this interpreter a thread that takes the lock back after the interpreter began to shut down is ended with
// pthread_exit, an unwinding of its stack: met by a frame of ours, it runs destructors that drop Python objects
// without the lock while the interpreter frees the rest (a crash), or a catch-all of a coroutine body (an abort).
// So one rule holds for every native frame of ours that holds Python objects: none is on a thread the interpreter
// ends. The host's other threads otherwise keep what a pure-Python host gives them: they run on until the
// interpreter ends them, so whatever they hold (a lock, a loop that the host's own exit handler stops and joins) is
// released. The host's end (its exit handlers, while the interpreter still runs every thread):
//   1. before the interpreter joins its threads, the children of the agents' tools end and none starts any more,
//      but for those of the host's threads that the interpreter waits for (not daemon threads, not a thread pool's
//      workers, which the pool's own exit handler joins): they run on as `subprocess.run` would;
//   2. at its exit handlers (the lock released, 10 s at most for all the modules of the package together): the
//      tasks that drive coroutines of ours on other threads' event loops are cancelled (the loops are left to
//      the host), every child ends, and the handler waits until no native frame is left on another thread, no
//      private folder of a tool is left, no `HeldForExit` work is left, and each thread it disturbed (a task
//      cancelled, a command ended, a call refused) has ended or waits in its event loop again, so that what the
//      host's code does about it (a traceback written) is done before the interpreter ends; 2 s before the end of
//      that wait, the Python code that threads still inside native frames run (a substituted function of the
//      host's that takes long, say) gets an `asyncio.CancelledError` raised in it;
//   3. from its start, a call into the package that begins on another thread (a thread with no frame of ours on
//      its stack) fails at once with `RuntimeError`: it never waits. Frames already begun (a coroutine's next
//      step, its unwinding) go on until the wait is over; after that they are refused too, and a thread still
//      inside a frame of ours that would take the lock back waits for the process's end without it instead: it
//      is never unwound.
// Left to the interpreter: a thread inside a frame of ours that is blocked past that wait in a call that runs no
// Python code and is none of ours (a `time.sleep` of the host's), if the call returns while the interpreter ends.
// Each module of the package links its own copy of this core; they share one record of the host's end (the first
// module loaded leaves it in the interpreter's dictionary), so that what one module's exit handler does covers
// the native frames and coroutines of all of them. The package is for the main interpreter only: its modules
// refuse to load in a sub-interpreter (`ImportError`), so no other interpreter's end touches the record.
#pragma once

#include <nanobind/nanobind.h>
#include <pthread.h>

#include <new>
#include <utility>

namespace kesmo {

// Registers the host's end (above) for this module (once; the GIL held).
void install_exit_hooks();

// Takes the lock back for a thread that released it, or (too late: step 3 above) keeps it waiting for the
// process's end instead. GIL released.
void take_gil_back(PyThreadState *state) noexcept;

// `PyEval_SaveThread()`, for what takes the lock back with `take_gil_back`. GIL held.
PyThreadState *release_gil() noexcept;

// The lock released for the life of the object; taken back (see above) when it goes.
class GilReleased {
  public:
    GilReleased() noexcept : state_(release_gil()) {}
    ~GilReleased() { take_gil_back(state_); }
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;

  private:
    PyThreadState *state_;
};

// Native work that the host's end lets finish while the interpreter still runs: the exit handler waits (a few
// seconds at most, the lock released) until no such object is alive before the interpreter goes on to end
// the threads it did not join. A snapshot write holds one for its whole length, so that a host returning from
// its main thread meanwhile leaves a target with one whole snapshot; a coroutine whose task the host's end
// cancelled holds one until its frame is gone. Any thread; no lock needed.
class HeldForExit {
  public:
    HeldForExit() noexcept;
    ~HeldForExit();
    HeldForExit(const HeldForExit &) = delete;
    HeldForExit &operator=(const HeldForExit &) = delete;
};

// A native frame that holds Python objects, on this thread's stack for the life of the object: a call of a
// function of ours, a step of a coroutine of ours, the destruction of a frame. The host's end waits until none is
// left on another thread. Once it has begun, a thread that is in no frame of ours yet may not begin a call (`kCall`),
// and once its wait is over, may not go on with work begun before (`kStep`: a coroutine's step, a frame's
// destruction); a thread inside a frame already may begin new calls until then, and go on with steps for ever.
// The first constructor raises a refusal as `RuntimeError` (`nb::python_error`); the second only says so through
// `entered()`, and `set_refusal_error()` sets that error. GIL held.
class NativeFrame {
  public:
    enum Kind { kCall, kStep };
    explicit NativeFrame(Kind kind = kCall);
    NativeFrame(Kind kind, std::nothrow_t) noexcept;
    ~NativeFrame();
    NativeFrame(const NativeFrame &) = delete;
    NativeFrame &operator=(const NativeFrame &) = delete;
    bool entered() const noexcept { return entered_; }
    // Whether this thread was in no other frame of ours when this one was made.
    bool outermost() const noexcept { return outermost_; }
    static void set_refusal_error() noexcept;

  private:
    bool entered_ = false;
    bool outermost_ = false;
};

// `fn` as a callable that runs it inside a `NativeFrame`, for a native callable bound otherwise than through
// `def_function` / `def_coroutine` (which do it themselves).
template <typename R, typename... A>
auto in_native_frame(R (*fn)(A...)) {
    return [fn](A... args) -> R {
        NativeFrame frame;
        return fn(std::forward<A>(args)...);
    };
}

// Whether the host's end has begun and this is not the thread that ends the interpreter: an operation does not
// start then. GIL held.
bool ending_elsewhere() noexcept;

// A coroutine of ours from its first step until its frame is gone, as the host's end knows it: the task and the
// thread that drive it, and the hold on the host's end once that has cancelled the task. Listed and unlisted by
// the coroutine bridge, read by the exit handler of any module. GIL held.
struct StartedCoroutine {
    PyObject *coroutine;  // the coroutine object (it leaves the list before it goes)
    PyObject *task;       // the task that drove its first step (a reference of the list's own), or null
    pthread_t thread;
    HeldForExit *held;
    StartedCoroutine *prev, *next;
    bool listed;
};
void list_started(StartedCoroutine &c) noexcept;
void unlist_started(StartedCoroutine &c) noexcept;
StartedCoroutine *first_started() noexcept;

// Whether this thread, without the lock, may take it now for work of its own: false once the host's end has begun
// (step 2 above) for any thread but the one that ends the interpreter, so that work that can stop short (a
// blocking wait, a snapshot write not yet renaming its files in) does. A true answer must be followed by
// `PyGILState_Ensure` and `gil_taken()`. (A thread that released the lock inside a frame takes it back with
// `take_gil_back`, which lets it do so until the wait of step 2 is over, to unwind.)
bool may_take_gil() noexcept;
void gil_taken() noexcept;

// `f()` with the lock held, from a thread that released it; `otherwise` without it when the interpreter is going
// away. For what a blocking wait asks (`process::Spec::interrupted`): a host that ends stops the wait.
template <typename F, typename R>
R with_gil_or(F &&f, R otherwise) {
    if (!may_take_gil()) return otherwise;
    const PyGILState_STATE state = PyGILState_Ensure();
    gil_taken();
    struct Release {
        PyGILState_STATE state;
        ~Release() { PyGILState_Release(state); }
    } release{state};
    return f();
}

}  // namespace kesmo
