// The simulator compatibility check: which simulator files an edit touched, and running the workspace's
// `.kesmo/simulator/check.sh` (the process handling is in simulator_process.cpp).
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "apis/apis.hpp"
#include "apis/simulator_process.hpp"
#include "apis/simulator_report.hpp"
#include "core/coro.hpp"
#include "core/gil.hpp"
#include "core/registry.hpp"

namespace kesmo::apis {
namespace {

namespace fs = std::filesystem;

constexpr const char *kSimulatorPrefix = ".kesmo/simulator/";

nb::list snapshot_changed_simulator_files(nb::object snapshot) {
    nb::list changed;
    nb::object files = getattr_or(snapshot, "files", nb::none());
    if (files.is_none()) return changed;
    for (nb::handle entry : files) {
        nb::object path = getattr_or(entry, "path", nb::none());
        if (!is_str(path)) continue;  // an absent path is "", which is no simulator file
        if (!starts_with(path, kSimulatorPrefix)) continue;
        nb::object status = getattr_or(entry, "status", nb::none());
        nb::object value = getattr_or(status, "value", nb::none());
        if (value.is_none()) value = status;
        if (equals(value, "unchanged")) continue;
        changed.append(path);
    }
    return changed;
}

// Captured bytes as text: UTF-8 with undecodable bytes replaced, carriage-return line ends as line feeds
// (what reading the stream as text in the host would give), stripped.
nb::str stream_text(const std::string &bytes) {
    return py_strip(decode_stream(bytes));
}

nb::tuple run_workspace_simulator_check(nb::object workspace_path) {
    // The workspace path as the operating system sees it (`os.fspath`, str or bytes).
    fs::path workspace = fspath_to_path(workspace_path);
    fs::path script = workspace / ".kesmo" / "simulator" / "check.sh";
    struct stat st;
    if (stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return nb::make_tuple(false, nb::str("simulator check script not found"));

    check::Request request;
    request.workspace = workspace.native();
    request.script = script.native();
    check::Outcome outcome;
    {
        GilReleased unlocked;
        outcome = check::run(request);
    }
    check::report(outcome, workspace);
    if (outcome.cancelled) return nb::make_tuple(false, nb::str("check.sh was cancelled"));
    if (outcome.timed_out) {
        nb::str message =
            nb::str("check.sh timed out after {} seconds").format(static_cast<long>(check::kTimeoutSeconds));
        return nb::make_tuple(false, message);
    }
    if (outcome.status == 0) return nb::make_tuple(true, nb::str(""));

    nb::str out = stream_text(outcome.out);
    nb::str err = stream_text(outcome.err);
    nb::list parts;
    if (py_len(out)) parts.append(out);
    if (py_len(err)) parts.append(err);
    nb::str message = nb::len(parts) ? py_join(" | ", parts)
                                     : nb::str("check.sh exited with status {}").format(outcome.status);
    return nb::make_tuple(false, message);
}

void add_simulator(nb::module_ &m) {
    def_function(m, "_snapshot_changed_simulator_files", &snapshot_changed_simulator_files, nb::arg("snapshot"));
    def_function(m, "_run_workspace_simulator_check", &run_workspace_simulator_check, nb::arg("workspace_path"));
}

Registration simulator_reg(kOrderSimulator, &add_simulator);

}  // namespace
}  // namespace kesmo::apis
