// Releasing the interpreter's lock around native work that blocks (a child process, a tree's removal), and the
// host's end while such work runs.
//
// A thread that takes the lock back after the interpreter began to shut down is ended by the interpreter
// (pthread_exit, an unwinding that aborts the process when it meets a destructor): a daemon thread of the host
// whose agent's shell command is still running would end the host with "terminate called without an active
// exception". So the lock is taken back only while the interpreter lives on; otherwise the thread waits for the
// process's end without it. And the host's end ends that work first: before the interpreter joins its threads,
// every child of the agents' tools is ended (so that no join waits out a check's 600 s) and none starts any
// more; at its exit handlers, it waits (a few seconds at most) until their runs have removed their private
// folders.
#pragma once

#include <nanobind/nanobind.h>

namespace kesmo {

// Registers the host's end for this module (once; the GIL held): its children end when the interpreter shuts
// down.
void install_exit_hooks();

// Takes the lock back for a thread that released it, or (the interpreter going away) keeps it waiting forever
// instead. GIL released.
void take_gil_back(PyThreadState *state) noexcept;

// The lock released for the life of the object; taken back (see above) when it goes.
class GilReleased {
  public:
    GilReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~GilReleased() { take_gil_back(state_); }
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;

  private:
    PyThreadState *state_;
};

// Native work that the host's end lets finish while the interpreter still runs: the exit handler waits (a few
// seconds at most, the lock released) until no such object is alive before the interpreter goes on to end
// the threads it did not join. A snapshot write holds one for its whole length, so that a host returning from
// its main thread meanwhile leaves a target with one whole snapshot. Any thread; no lock needed.
class HeldForExit {
  public:
    HeldForExit() noexcept;
    ~HeldForExit();
    HeldForExit(const HeldForExit &) = delete;
    HeldForExit &operator=(const HeldForExit &) = delete;
};

// Whether this thread, without the lock, may take it now: false once the interpreter is going away. A true
// answer must be followed by `PyGILState_Ensure` and `gil_taken()`.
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
