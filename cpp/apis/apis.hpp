// What every part of the `apis` module shares: the order in which the parts add their names to the module,
// the call-time lookup of names in the module's namespace, the text tests the operations repeat, and the
// workspace block (the temporary directory of one operation call).
#pragma once

#include <initializer_list>
#include <optional>
#include <utility>

#include "core/coro.hpp"
#include "core/py.hpp"

namespace kesmo::apis {

inline constexpr const char *kModuleName = "kesmo_agent_backend.optimizer.apis";

// Registration order of the module's parts (see core/registry.hpp): the imported names first, then the
// fourteen functions in the order the namespace lists them.
enum Order : int {
    kOrderImports = 0,
    kOrderChecks = 10,     // _normalize_target_tokens .. _batch_environment_paths_from_runs
    kOrderBackfill = 20,   // the two targeting back-fills
    kOrderSimulator = 30,  // changed simulator files, the simulator check
    kOrderExplore = 40,
    kOrderReviewAnchor = 50,
    kOrderReviewRegression = 60,
    kOrderCompactMemory = 70,
    kOrderReportOptimization = 80,
    kOrderSelectRegression = 90,
};

// A name of the module's namespace (an imported name or one of its own functions), looked up now, so that a
// name rebound by a host or a test is the one used.
inline nb::object attr(const char *name) {
    return module_attr(kModuleName, name);
}

// The error's text: `str(exc)` of the exception a Python error carries.
nb::str error_text(const nb::python_error &error);

// A record of the module's class `class_name` (looked up now) built from exactly these keyword arguments; the
// other fields keep their defaults.
nb::object make_record(const char *class_name,
                       std::initializer_list<std::pair<const char *, nb::handle>> fields);

// `record.model_copy(deep=True)`.
nb::object deep_copy(nb::handle record);

// The workspace block's directory: `tempfile.TemporaryDirectory(prefix=prefix)` (the module's `tempfile`,
// looked up when the block opens), entered like a `with` statement would.
//
// Usage in an operation (errors before the block reach the host; ordinary errors inside it become the
// operation's failure result; cancellation passes after the removal):
//
//   std::optional<Workspace> ws;
//   nb::object output;
//   try {
//       ws.emplace("kesmo-opt-...-");
//       ... co_await ... output = <result record>;
//       ws->remove();                              // a failed removal is an ordinary error of the block
//   } catch (nb::python_error &e) {
//       if (!is_exception(e)) throw;               // KeyboardInterrupt & co. pass (the destructor removes)
//       nb::object exc = workspace_failure(ws, e); // removes first; a removal error replaces the error
//       output = <failure record from exc>;
//   }
//   co_return output;
//
// A `kesmo::Interrupt` (cancellation) is not caught: the frame's unwinding runs the destructor, which removes
// the directory and reports a failed removal through `sys.unraisablehook` (it cannot replace the stop).
class Workspace {
  public:
    explicit Workspace(const char *prefix);
    ~Workspace();
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    // The directory's name as created (text) and as a path (`Path(name)`, the module's `Path`).
    const nb::object &dir() const { return dir_; }
    const nb::object &path() const { return path_; }

    // Removes the directory and everything in it (`__exit__`); raises what the removal raises. Idempotent.
    void remove();
    // Whether the directory was removed already (or its removal attempted).
    bool removed() const { return removed_; }

  private:
    void remove_quietly() noexcept;

    nb::object handle_;  // the TemporaryDirectory object
    nb::object dir_, path_;
    bool removed_ = false;
};

// Makes what was written into the workspace readable by the agents' read-only commands whatever the host's umask
// (which stays as it is: other threads of the host use it). They may run as an identity of their own that reads
// only what every user may (a root host whose kernel gives them neither their view nor Landlock); the closed top
// folder keeps every other user out. Called after the writes an agent is to read.
void open_to_commands(nb::handle workspace_path);

// In the handler of a workspace block: removes the directory (when it exists and was not removed yet) and
// returns the exception to map: the removal's error when the removal failed, else the caught one.
nb::object workspace_failure(std::optional<Workspace> &ws, const nb::python_error &caught);

}  // namespace kesmo::apis
