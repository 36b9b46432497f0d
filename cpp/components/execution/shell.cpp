// The read-only shell tool as the module exposes it: the grammar's functions, the command runner and the
// executor that the agents SDK calls.
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdlib>

#include "components/execution/shell_grammar.hpp"
#include "components/execution/shell_sandbox.hpp"
#include "components/frame.hpp"
#include "core/confine.hpp"
#include "core/coro.hpp"
#include "core/files.hpp"
#include "core/gil.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace nb = nanobind;

namespace kesmo::shell {
namespace {

// ---- conversions
// --------------------------------------------------------------------------------------------

// UTF-8 text of a str; lone surrogates kept as their three-byte forms.
std::string text_of(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(s.ptr())->tp_name);
        raise_python_error();
    }
    return utf8_surrogatepass(s);
}

nb::str str_of(std::string_view text) {
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) raise_python_error();
    return nb::steal<nb::str>(s);
}

// Native bytes of a path-like object (os.fspath, then the file-system encoding). The tool passes the same
// root Path object with every command: the last few Path objects seen keep their bytes (a Path never changes,
// and the strong reference held here keeps its address from being reused by another object).
std::string path_of(nb::handle p) {
    static PyTypeObject *posix_path =
        reinterpret_cast<PyTypeObject *>(nb::object(import("pathlib").attr("PosixPath")).release().ptr());
    struct Cached {
        PyObject *object = nullptr;
        std::string native;
    };
    static Cached cache[4];
    static unsigned next = 0;
    const bool is_path = Py_TYPE(p.ptr()) == posix_path;
    if (is_path)
        for (const auto &c : cache)
            if (c.object == p.ptr()) return c.native;
    if (PyUnicode_CheckExact(p.ptr()) && PyUnicode_IS_ASCII(p.ptr()))
        return std::string(reinterpret_cast<const char *>(PyUnicode_DATA(p.ptr())),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(p.ptr())));
    std::string out = fspath_to_path(p).native();
    if (is_path) {
        Cached &slot = cache[next++ % 4];
        Py_XDECREF(slot.object);
        slot.object = Py_NewRef(p.ptr());
        slot.native = out;
    }
    return out;
}

nb::object path_object(const std::string &native) {
    static nb::handle path_cls = nb::object(import("pathlib").attr("Path")).release();
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
    if (!s) raise_python_error();
    return path_cls(nb::steal(s));
}

std::vector<Word> words_from(nb::handle seq) {
    std::vector<Word> out;
    if (PyList_CheckExact(seq.ptr())) out.reserve(static_cast<size_t>(PyList_GET_SIZE(seq.ptr())));
    PyObject *it = PyObject_GetIter(seq.ptr());
    if (!it) raise_python_error();
    nb::object iter = nb::steal(it);
    while (PyObject *item = PyIter_Next(it)) {
        nb::object owned = nb::steal(item);
        out.push_back(Word{text_of(item), {}});
    }
    if (PyErr_Occurred()) raise_python_error();
    return out;
}

nb::tuple result_tuple(const Result &r, nb::handle current_dir, const std::string &current_native) {
    nb::object dir = r.dir == current_native ? nb::borrow(current_dir) : path_object(r.dir);
    return nb::make_tuple(dir, str_of(r.error));
}

// ---- output
// -------------------------------------------------------------------------------------------------

long shell_output_cap() {
    // Read when the cap is applied, so that a rebinding of the module constant counts.
    nb::object v = module_attr(components::kModuleName, "_MAX_SHELL_OUTPUT_CHARS");
    long cap = PyLong_AsLong(v.ptr());
    if (cap == -1 && PyErr_Occurred()) raise_python_error();
    return cap;
}

nb::str truncate_with_extra(nb::handle value, long extra) {
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(value.ptr())->tp_name);
        raise_python_error();
    }
    long cap = shell_output_cap();
    Py_ssize_t len = PyUnicode_GetLength(value.ptr());
    long total = static_cast<long>(len) + extra;
    if (total <= cap) return nb::borrow<nb::str>(value);
    Py_ssize_t keep = cap < 0 ? std::max<Py_ssize_t>(0, len + cap) : std::min<Py_ssize_t>(len, cap);
    PyObject *head = PyUnicode_Substring(value.ptr(), 0, keep);
    if (!head) raise_python_error();
    nb::object h = nb::steal(head);
    std::string marker = "\n... [truncated " + std::to_string(total - cap) + " chars]";
    PyObject *joined = PyUnicode_Concat(head, str_of(marker).ptr());
    if (!joined) raise_python_error();
    return nb::steal<nb::str>(joined);
}

nb::str rstrip(nb::handle s) {
    PyObject *r = PyObject_CallMethod(s.ptr(), "rstrip", nullptr);
    if (!r) raise_python_error();
    return nb::steal<nb::str>(r);
}

// ---- running
// ------------------------------------------------------------------------------------------------

// The script for segments [from, to) of one pipeline: fixed text and references to positional parameters
// only, so the shell never reads a word of the agent's as code.
void build_script(const std::vector<const Segment *> &segs, size_t from, size_t to, std::string &script,
                  std::vector<std::string> &words) {
    auto ref = [&](std::string native) {
        refuse_embedded_null(native);
        words.push_back(std::move(native));
        script += " \"${" + std::to_string(words.size()) + "}\"";
    };
    for (size_t s = from; s < to; ++s) {
        const Segment &seg = *segs[s];
        if (s > from) script += " |";
        std::string_view name = base_name(seg.words[0].text);
        script += " ";
        script += name;  // the bare allowed name: never a program of the workspace
        if (name == "cd") {
            // The folder that was validated, not the word (no "cd -", no CDPATH); from the folder the shell starts
            // in where it lies beneath it, so that an identity of its own that may not search the folders above
            // the workspace (the sandbox's, where neither its view nor Landlock holds) reaches it too.
            const std::string &to = seg.cd_target;
            ref(to == seg.dir ? "." : beneath(to, seg.dir) ? "./" + to.substr(seg.dir.size() + 1) : to);
            continue;
        }
        size_t nested = name == "xargs" ? xargs_command_start(seg.words) : seg.words.size();
        for (size_t k = 1; k < seg.words.size(); ++k) {
            const std::string &w = seg.words[k].text;
            if (k == nested) {
                script += " ";
                script += base_name(w);
                continue;
            }
            ref(fs_bytes(w));
        }
    }
}

struct Collected {
    std::string out, err;
    long extra = 0;
    int status = 0;
    std::string rejection;  // an xargs item refused while the command ran
};

// Runs the validated plans: each pipeline in its own shell, one after another (`&&` stops at a failure, the
// instances of a loop do not); a pipeline with xargs runs up to the xargs, its items are checked, and the
// rest runs on the checked items.
// `owner`: see `LoopStop`.
Collected execute(const std::vector<Plan> &plans, bool chained, const std::string &root, Resolver &res,
                  double seconds, const nb::str &shown, nb::handle owner) {
    Collected c;
    const double deadline = monotonic_seconds() + seconds;
    LoopStop stop(owner);
    std::vector<std::vector<const Segment *>> groups;
    for (const auto &plan : plans) {
        groups.emplace_back();
        for (size_t s = 0; s < plan.segments.size(); ++s) {
            groups.back().push_back(&plan.segments[s]);
            if (s < plan.joins.size() && plan.joins[s] == "&&") groups.emplace_back();
        }
    }
    for (const auto &group : groups) {
        // Stages: a new one starts at every xargs that reads a producer's output.
        std::vector<size_t> cuts = {0};
        for (size_t s = 1; s < group.size(); ++s)
            if (base_name(group[s]->words[0].text) == "xargs") cuts.push_back(s);
        cuts.push_back(group.size());
        std::string feed;
        bool has_feed = false;
        for (size_t st = 0; st + 1 < cuts.size(); ++st) {
            const bool last = st + 2 == cuts.size();
            RunRequest req;
            req.workspace_root = root;
            req.deadline = deadline;
            req.has_stdin = has_feed;
            req.stdin_data = std::move(feed);
            // The cap holds for the whole command, however many pipelines, groups and loop instances it runs.
            req.out_cap = last ? kStreamByteCap - std::min(kStreamByteCap, c.out.size()) : kRelayByteCap;
            req.err_cap = kStreamByteCap - std::min(kStreamByteCap, c.err.size());
            build_script(group, cuts[st], cuts[st + 1], req.script, req.words);
            const std::string cwd = group[cuts[st]]->dir;
            req.cwd = cwd;
            // A host's stop ends the wait: a signal whose handler raises (Ctrl-C), as the child-process
            // facility's wait would, and a cancellation of the awaiting task (asyncio.run's Ctrl-C, a host's
            // task.cancel()), which could not reach the blocked loop otherwise. The command is killed and
            // the error, or the cancellation, passes on. Once the host's end no longer lets this thread ask, the
            // command runs on as the host's own child would (the process's end ends it).
            req.interrupted = [&stop] { return with_gil_or([&] { return stop.requested(); }, false); };
            RunOutput out;
            {
                GilReleased unlocked;
                out = run(req);
            }
            confine::warn_unavailable("the agents' shell", out.missing);
            if (out.interrupted) stop.raise();
            if (out.cleanup) raise_os_error(out.cleanup.err, std::filesystem::path(out.cleanup.path));
            if (out.spawn_errno)
                confine::raise_start_failure(out.spawn_errno, out.spawn_in_cwd, cwd, out.spawn_failure);
            if (out.timed_out) {
                nb::object expired = module_attr("subprocess", "TimeoutExpired");
                nb::list cmd;
                cmd.append(nb::str("/bin/sh"));
                cmd.append(nb::str("-c"));
                cmd.append(shown);
                PyErr_SetObject(expired.ptr(), expired(cmd, nb::float_(seconds)).ptr());
                raise_python_error();
            }
            c.err += out.err;
            c.extra += out.err_extra_chars;
            if (last) {
                c.out += out.out;
                c.extra += out.out_extra_chars;
                c.status = out.status;
            } else {
                c.rejection = relay_xargs_items(*group[cuts[st + 1]], out.out, res, feed);
                if (!c.rejection.empty()) return c;
                has_feed = true;
            }
        }
        if (chained && c.status != 0) break;
    }
    return c;
}

nb::str run_command(nb::handle workspace_root, nb::handle command, nb::handle timeout_ms, nb::handle owner) {
    const std::string root = path_of(workspace_root);
    const std::string raw = text_of(command);
    nb::str stripped_obj = py_strip(command);
    const std::string stripped = text_of(stripped_obj);
    Resolver res(root);
    std::vector<Plan> plans;
    std::string to_run, error;
    const bool loop = stripped.rfind("for ", 0) == 0;
    if (loop) {
        error = validate_loop(stripped, res, &plans);
        to_run = stripped;
    } else {
        Plan plan;
        Result r = validate_command(tokenize(raw, true), root, res, true, &plan);
        error = r.error;
        plans.push_back(std::move(plan));
        to_run = raw;
    }
    if (error.empty())
        for (auto &plan : plans) {
            error = expand_plan(plan, res);
            if (!error.empty()) break;
        }
    if (!error.empty()) return str_of(error);

    double seconds = 10.0;
    if (!timeout_ms.is_none()) {
        int zero = PyObject_Not(timeout_ms.ptr());
        if (zero < 0) raise_python_error();
        if (!zero) {
            double ms = PyFloat_AsDouble(timeout_ms.ptr());
            if (ms == -1.0 && PyErr_Occurred()) raise_python_error();
            seconds = ms / 1000.0;
        }
    }
    if (!(seconds <= kMaxTimeoutSeconds)) seconds = kMaxTimeoutSeconds;
    if (seconds < 0) seconds = 0;

    for (auto &ch : to_run)
        if (ch == '\n') ch = ' ';
    nb::str shown = str_of(to_run);
    Collected out = execute(plans, !loop, root, res, seconds, shown, owner);
    if (!out.rejection.empty()) return str_of(out.rejection);

    nb::list lines;
    lines.append(nb::str("$ ") + shown);
    if (!out.out.empty()) lines.append(rstrip(decode_stream(out.out)));
    if (!out.err.empty()) lines.append(rstrip(decode_stream(out.err)));
    lines.append(str_of("[exit_code=" + std::to_string(out.status) + "]"));
    return truncate_with_extra(py_join("\n", lines), out.extra);
}

nb::str run_executor(nb::handle root, nb::handle owner, nb::handle request) {
    nb::object action = request.attr("data").attr("action");
    nb::object timeout_ms = action.attr("timeout_ms");
    nb::object commands = action.attr("commands");
    nb::list results;
    for (nb::handle cmd : commands) results.append(run_command(root, cmd, timeout_ms, owner));
    return py_join("\n\n", results);
}

void add_to_module(nb::module_ &m) {
    def_function(
        m, "_truncate_shell_output", [](nb::handle value) { return truncate_with_extra(value, 0); },
        nb::arg("value"));
    def_function(
        m, "_is_safe_shell_token", [](nb::handle token) { return is_safe_token(text_of(token)); },
        nb::arg("token"));
    def_function(
        m, "_tokenize_shell_command",
        [](nb::handle command) {
            nb::list out;
            for (const auto &w : tokenize(text_of(command), true)) out.append(str_of(w.text));
            return out;
        },
        nb::arg("command"));
    def_function(
        m, "_path_stays_in_workspace",
        [](nb::handle path_token, nb::handle current_dir, nb::handle workspace_root) {
            Resolver res(path_of(workspace_root));
            return res.stays(path_of(current_dir), text_of(path_token));
        },
        nb::arg("path_token"), nb::kw_only(), nb::arg("current_dir"), nb::arg("workspace_root"));
    def_function(
        m, "_validate_xargs_segment",
        [](nb::handle segment) { return str_of(validate_xargs(words_from(segment))); }, nb::arg("segment"));
    def_function(
        m, "_validate_tokenized_read_only_command",
        [](nb::handle tokens, nb::handle current_dir, nb::handle workspace_root, bool allow_and) {
            std::string dir = path_of(current_dir);
            Resolver res(path_of(workspace_root));
            return result_tuple(validate_command(words_from(tokens), dir, res, allow_and), current_dir, dir);
        },
        nb::arg("tokens"), nb::kw_only(), nb::arg("current_dir"), nb::arg("workspace_root"),
        nb::arg("allow_and"));
    def_function(
        m, "_validate_simple_for_loop",
        [](nb::handle command, nb::handle workspace_root) {
            Resolver res(path_of(workspace_root));
            return str_of(validate_loop(text_of(command), res));
        },
        nb::arg("command"), nb::kw_only(), nb::arg("workspace_root"));
    def_function(
        m, "_validate_shell_segment",
        [](nb::handle segment, nb::handle current_dir, nb::handle workspace_root) {
            std::string dir = path_of(current_dir);
            Resolver res(path_of(workspace_root));
            return result_tuple(validate_segment(words_from(segment), dir, res), current_dir, dir);
        },
        nb::arg("segment"), nb::kw_only(), nb::arg("current_dir"), nb::arg("workspace_root"));
    def_function(
        m, "_run_read_only_shell_command",
        [](nb::handle workspace_root, nb::handle command, nb::handle timeout_ms) {
            return run_command(workspace_root, command, timeout_ms, nb::none());
        },
        nb::arg("workspace_root"), nb::arg("command"), nb::arg("timeout_ms").none());
    def_function(
        m, "_shell_executor_factory",
        [](nb::object workspace_root) {
            // The agent run that makes the tool is the work its commands serve: a cancellation of it stops a
            // running command even where the SDK's own tasks keep it from the task that calls the executor.
            return nb::cpp_function(
                [root = std::move(workspace_root), owner = current_task_ref()](nb::handle request) {
                    return run_executor(root, owner, request);
                },
                nb::name("_executor"), nb::arg("request"));
        },
        nb::arg("workspace_root"));
}

kesmo::Registration reg(components::kOrderShell, &add_to_module);

}  // namespace
}  // namespace kesmo::shell
