// The active-path summary of a simulator grounding and the safe file-name stems of environment documents.
#include "components/artifacts/names.hpp"

#include "components/artifacts/common.hpp"
#include "components/frame.hpp"
#include "core/coro.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::artifacts {

namespace {

// `getattr(obj, name, "") or ""`.
nb::object text_attr(nb::handle obj, const char *name) {
    // A missing, None or otherwise falsy attribute becomes "", while any other value keeps its
    // type and isn't turned into a str.
    nb::str empty("");
    nb::object v = getattr_or(obj, name, empty);
    return truthy(v) ? v : nb::object(empty);
}

// `mapping.get(key)` with the map's own `get`.
nb::object map_get(nb::handle map, const char *key) {
    // The shortcut is for exact dicts only, because a subclass may override `get`. The direct
    // lookup returns a borrowed reference or null, so it is borrowed properly or replaced by None.
    if (PyDict_CheckExact(map.ptr())) {
        PyObject *v = PyDict_GetItemString(map.ptr(), key);
        return v ? nb::borrow(v) : nb::none();
    }
    return take(PyObject_CallMethod(map.ptr(), "get", "s", key));
}

// Turns ["b", "a", "b"] into ["a", "b"]. The items must be hashable and comparable with each
// other, or Python's error is raised.
nb::list sorted_distinct(nb::handle items) {
    nb::object set = take(PySet_New(items.ptr()));
    nb::list list = nb::steal<nb::list>(take(PySequence_List(set.ptr())).release());
    if (PyList_Sort(list.ptr()) < 0) raise_python_error();
    return list;
}

// Names that stay below every file system's limit on one name (255 bytes), with room for a suffix.
constexpr size_t kMaxNameBytes = 200;
constexpr size_t kHashChars = 16;

}  // namespace

// Walks `summaries` up to three times and takes its length, so it needs a sized collection and not
// a one-shot iterator.
nb::dict build_active_path_summary(nb::handle simulator_grounding, nb::handle summaries) {
    // The agent's entrypoint from the learning-env context.
    nb::str entrypoint("");
    nb::object context = simulator_grounding.is_none()
                             ? nb::none()
                             : getattr_or(simulator_grounding, "learning_env_context", nb::none());
    nb::object contents = getattr_or(context, "contents", nb::none());
    if (!truthy(contents)) contents = nb::dict();
    // Contents or an agent of an unexpected type are passed over, not refused; the entrypoint then
    // stays "".
    if (PyDict_Check(contents.ptr())) {
        nb::object agent = map_get(contents, "agent");
        if (PyDict_Check(agent.ptr())) {
            nb::object ep = map_get(agent, "entrypoint");
            if (PyUnicode_Check(ep.ptr())) entrypoint = nb::borrow<nb::str>(ep);
        }
    }

    nb::list target_types, component_targets;
    for (nb::handle s : summaries) {
        nb::object tt = text_attr(s, "target_type");
        nb::object tip = text_attr(s, "target_import_path");
        if (truthy(tt)) target_types.append(tt);
        // A component without an import path still adds its type to the list above but contributes
        // no target.
        if (equals(tt, "component") && truthy(tip)) component_targets.append(tip);
    }
    Py_ssize_t count = PyObject_Size(summaries.ptr());
    if (count < 0) raise_python_error();
    // Both answers start as false for an empty collection, so "all end to end" is never claimed
    // about no environments.
    bool all_end_to_end = count > 0, complete = count > 0;
    if (all_end_to_end) {
        for (nb::handle s : summaries) {
            // The match is exact: "Agent" or "agent " makes the answer false.
            if (!equals(text_attr(s, "target_type"), "agent")) {
                all_end_to_end = false;
                break;
            }
        }
    }
    if (complete) {
        for (nb::handle s : summaries) {
            // A type of only spaces counts as incomplete here, although it is truthy and so still
            // appears among the target types.
            nb::object stripped =
                take(PyObject_CallMethod(text_attr(s, "target_type").ptr(), "strip", nullptr));
            if (!truthy(stripped)) {
                complete = false;
                break;
            }
        }
    }
    nb::list types = sorted_distinct(target_types);
    nb::list components = sorted_distinct(component_targets);
    nb::list primary, related;
    // The entrypoint is primary only if all environments target the agent and it is known. With
    // one "agent" and one "component" at "pkg.mod", the primary paths are just ["pkg.mod"].
    if (all_end_to_end && truthy(entrypoint)) {
        primary.append(entrypoint);
    } else {
        primary = nb::steal<nb::list>(take(PySequence_List(components.ptr())).release());
    }
    if (all_end_to_end) related = nb::steal<nb::list>(take(PySequence_List(components.ptr())).release());

    nb::dict summary;
    summary["agent_entrypoint"] = entrypoint;
    summary["active_environment_count"] = nb::int_(count);
    summary["environment_target_types"] = types;
    summary["all_end_to_end"] = nb::bool_(all_end_to_end);
    summary["target_metadata_complete"] = nb::bool_(complete);
    summary["component_targets"] = components;
    summary["primary_runtime_paths"] = primary;
    summary["related_component_paths"] = related;
    return summary;
}

// Replaces unsuitable characters one for one, trims the ends, and shortens what is still too long.
// "login flow/v1." becomes "login-flow-v1." and then "login-flow-v1".
nb::object safe_artifact_name(nb::handle value, nb::handle fallback) {
    // The macros below read the object's memory directly and are valid only for a str, so this
    // check has to come first.
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(value.ptr())->tp_name);
        raise_python_error();
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    int kind = PyUnicode_KIND(value.ptr());
    const void *data = PyUnicode_DATA(value.ptr());
    std::u32string cleaned;
    cleaned.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Letters and digits of any script are kept, not just ASCII, which is why the length is
        // measured in bytes later on.
        bool keep = Py_UNICODE_ISALNUM(c) || c == '.' || c == '_' || c == '-';
        cleaned.push_back(keep ? c : U'-');
    }
    // Only dots and hyphens are trimmed, not underscores. A name made here therefore can't start
    // with a dot, and ".." is reduced to nothing.
    size_t b = 0, e = cleaned.size();
    while (b < e && (cleaned[b] == U'.' || cleaned[b] == U'-')) ++b;
    while (e > b && (cleaned[e - 1] == U'.' || cleaned[e - 1] == U'-')) --e;
    // Nothing usable is left, as for "***". The fallback is returned exactly as given, without
    // cleaning or a length check.
    if (b == e) return nb::borrow(fallback);
    nb::str name = nb::steal<nb::str>(take(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cleaned.data() + b,
                                                                     static_cast<Py_ssize_t>(e - b)))
                                          .release());
    std::string_view bytes = utf8(name);  // only letters, digits, ".", "_", "-": never a lone surrogate
    if (bytes.size() <= kMaxNameBytes) return name;

    // Too long for a file name: a prefix of whole characters, "-", and a stable hash of the whole value.
    nb::object raw = take(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass"));
    nb::object digest = module_attr("hashlib", "sha256")(raw).attr("hexdigest")();
    std::string_view hex = utf8(digest).substr(0, kHashChars);
    // 200 - 1 - 16 leaves 183 bytes for the prefix. With two-byte letters, byte 183 is the second
    // half of one, so the cut moves back to 182 and the name has 199 bytes.
    size_t cut = kMaxNameBytes - 1 - kHashChars;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xc0) == 0x80) --cut;  // a character boundary
    std::string shortened(bytes.substr(0, cut));
    shortened.push_back('-');
    shortened.append(hex);
    return from_utf8(shortened);
}

namespace {

void add_functions(nb::module_ &m) {
    // Done during registration, before the functions of this module can be called from Python.
    capture_standard_names();
    def_function(m, "_build_active_path_summary", &build_active_path_summary,
                 nb::arg("simulator_grounding").none(), nb::arg("active_environment_summaries").none());
    def_function(m, "_safe_artifact_name", &safe_artifact_name, nb::arg("value").none(), nb::kw_only(),
                 nb::arg("fallback").none());
}

// Uses a separate order key from the three writers, which are registered under `kOrderArtifacts`
// plus 1, 2 and 3.
Registration reg(components::kOrderArtifactsEarly, &add_functions);

}  // namespace
}  // namespace kesmo::artifacts
