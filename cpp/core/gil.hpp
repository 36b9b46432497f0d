// Releasing the interpreter's lock around native work that blocks (a child process, a tree's removal), and what
// the package adds to the host's end: only what a host in pure Python could not do for itself.
//
// As it ends, the interpreter ends every thread but the one that ends it at the moment that thread next asks for
// the lock (`pthread_exit`, an unwinding of its stack that nothing catches). Its Python frames have nothing to run
// then; native frames of ours would run destructors that drop Python objects without the lock, or catch-alls that
// abort the process. So a thread the interpreter ends leaves our frames as it leaves its Python frames: nothing of
// them runs, what they hold is left to the process's end (gil.cpp). Everything else of the host's end is the
// interpreter's, as in a pure-Python host: the host's threads and their timing, the exit status, signals. A command
// on a thread the interpreter waits for, or in the host's own exit handlers, runs to its end. The package adds:
//   1. at its exit handler: a thread that waits for a child no longer asks for the lock to hear of a stop (but the
//      thread that ends the interpreter), so that the interpreter's end never ends one halfway through a wait
//      whose clean-up (its private folder, its identity's files) has not run;
//   2. when the interpreter is gone (`Py_AtExit`): the commands and checks still running (on threads the
//      interpreter has ended, or that still wait for them) are ended, and the process ends once the native work
//      of ours still under way on those threads is over (`HeldToTheEnd`: a few seconds at most).
// The package is for the main interpreter only: its modules refuse to load in a sub-interpreter (`ImportError`).
#pragma once

#include <nanobind/nanobind.h>

namespace kesmo {

// Registers the host's end (above) for this module (once; the GIL held).
void install_exit_hooks();

// The lock released for the life of the object.
class GilReleased {
  public:
    GilReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;

  private:
    PyThreadState *state_;
};

// Native work that the process's end lets finish, without the lock (step 2 above): a command's or check's private
// folder until it is removed, a snapshot write until its files are in place or put back. Any thread.
class HeldToTheEnd {
  public:
    HeldToTheEnd() noexcept;
    ~HeldToTheEnd();
    HeldToTheEnd(const HeldToTheEnd &) = delete;
    HeldToTheEnd &operator=(const HeldToTheEnd &) = delete;
};

// Whether the interpreter is gone (step 2 above): a snapshot write that has not begun to rename its files in stops
// and puts them back, which is quick, rather than finishing.
bool interpreter_gone() noexcept;

namespace detail {
// Whether this thread, without the lock, may ask for it to hear of a stop (step 1 above); a true answer is
// followed by `PyGILState_Ensure` and then `asked_for_gil()`.
bool may_ask_for_gil() noexcept;
void asked_for_gil() noexcept;
}  // namespace detail

// `f()` with the lock held, from a thread that released it; `otherwise` without it once the host's end no longer
// lets this thread ask (step 1 above). For what a blocking wait asks (`process::Spec::interrupted`).
template <typename F, typename R>
R with_gil_or(F &&f, R otherwise) {
    if (!detail::may_ask_for_gil()) return otherwise;
    const PyGILState_STATE state = PyGILState_Ensure();
    detail::asked_for_gil();
    struct Release {
        PyGILState_STATE state;
        ~Release() { PyGILState_Release(state); }
    } release{state};
    return f();
}

}  // namespace kesmo
