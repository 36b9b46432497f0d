// The run summary of one run record and the run blocks that every agent prompt carries.
#include "components/evidence/common.hpp"
#include "components/frame.hpp"

namespace kesmo::evidence {

using namespace detail;

// Gives one line per trace, sorted by id and cut to the configured number of entries. A trace
// "plan" with strategy "fast", 2 invocations and a list of one diagnostic becomes "plan,
// strategy=fast, invocations=2, diagnostics=1". A value that is no dict, or an empty one, gives
// the shared none text.
nb::str summarize_component_traces(nb::handle run_result) {
    const Names &n = names();
    nb::object traces = call_get_run_field(run_result, n.component_traces);
    if (!PyDict_Check(traces.ptr())) return nb::borrow<nb::str>(n.none_text);
    int truth = PyObject_IsTrue(traces.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return nb::borrow<nb::str>(n.none_text);

    // sorted(traces.items()): ids are distinct, so the order is the ids' natural order.
    nb::object items;
    // An exact dict can be read directly. A subclass may override `items()`, so its method is
    // called, and the view is copied into a list because `PyList_Sort` accepts nothing else.
    if (PyDict_CheckExact(traces.ptr())) {
        items = take(PyDict_Items(traces.ptr()));
    } else {
        nb::object view = take(PyObject_CallMethod(traces.ptr(), "items", nullptr));
        items = take(PySequence_List(view.ptr()));
    }
    // Ids that cannot be ordered against each other, such as 1 and "a", make the sort fail, and
    // the error goes to the caller.
    check(PyList_Sort(items.ptr()));

    nb::object lines = take(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
        // The tuple's entries are borrowed; the extra references keep id and trace alive while the
        // lookups and `str()` below run Python code.
        nb::object id = nb::borrow(PyTuple_GET_ITEM(pair, 0));
        nb::object trace = nb::borrow(PyTuple_GET_ITEM(pair, 1));
        nb::object diagnostics = call_get_run_field(trace, n.diagnostics);
        // Only a real list is counted; None, a tuple or another type is reported as 0 diagnostics.
        Py_ssize_t count = PyList_Check(diagnostics.ptr()) ? list_len(diagnostics) : 0;
        nb::object id_text = take(PyObject_Str(id.ptr()));
        nb::object strategy = call_get_run_field(trace, n.strategy);
        Writer w;
        w.str(id_text).ascii(", strategy=").value(strategy);
        nb::object invocations = call_get_run_field(trace, n.invocations);
        w.ascii(", invocations=").value(invocations);
        w.ascii(", diagnostics=").number(count);
        check(PyList_Append(lines.ptr(), w.finish().ptr()));
    }

    // The cap is the module constant as it stands now (a host may rebind it).
    nb::object cap = components::current(Name::MaxFileListEntries);
    // This is `lines[:cap]` with Python's slice rules: with 12 traces and a cap of 10 the first 10
    // ids stay, and a cap of None keeps them all. The cut comes after every line is built, so a
    // trace beyond the cap is still read and can still raise.
    nb::object slice = take(PySlice_New(Py_None, cap.ptr(), Py_None));
    nb::object kept = take(PyObject_GetItem(lines.ptr(), slice.ptr()));
    return kesmo::py_join("\n", kept);
}

// The two parts are independent: a dict of tokens and a list of calls give
// "token_usage=total=120,prompt=100,completion=20; llm_calls=3", and either may stand alone.
// Presence is judged by type, not content, so an empty list still reports llm_calls=0.
nb::str summarize_usage(nb::handle run_result) {
    const Names &n = names();
    nb::object token_usage = call_get_run_field(run_result, n.token_usage);
    nb::object llm_usage = call_get_run_field(run_result, n.llm_usage);
    Writer w;
    bool any = false;
    if (PyDict_Check(token_usage.ptr())) {
        nb::object total = map_get(token_usage, n.total_tokens);
        nb::object prompt = map_get(token_usage, n.prompt_tokens);
        nb::object completion = map_get(token_usage, n.completion_tokens);
        w.ascii("token_usage=total=").value(total);
        w.ascii(",prompt=").value(prompt);
        w.ascii(",completion=").value(completion);
        any = true;
    }
    if (PyList_Check(llm_usage.ptr())) {
        // The separator is written only when the token part came first, so a lone call count has
        // no leading "; ".
        if (any) w.ascii("; ");
        w.ascii("llm_calls=").number(list_len(llm_usage));
        any = true;
    }
    if (!any) return nb::borrow<nb::str>(n.none_text);
    return w.finish();
}

// Fields are fetched from the run, its environment and its result, and the keys are inserted in
// the order of the `set` calls below.
nb::dict normalize_run_summary(nb::handle run) {
    const Names &n = names();
    nb::object environment = call_get_run_field(run, n.environment);
    nb::object run_result = call_get_run_field(run, n.run_result);
    // Computed once and then shared: the outcome summary, the symptom summary and the stored
    // `normalized_evaluators` all use this object.
    nb::object evaluators = call_serialize_evaluator_results(run_result);

    nb::object tags = call_get_run_field(environment, n.tags);
    nb::object environment_tags = take(PyList_New(0));
    if (PyList_Check(tags.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tags.ptr()); ++i) {
            PyObject *t = PyList_GET_ITEM(tags.ptr(), i);
            // Entries that are not strings are dropped: ["a", 3, None, "b"] becomes ["a", "b"].
            // The result is a new list, so changing it leaves the environment's own tags alone.
            if (PyUnicode_Check(t)) check(PyList_Append(environment_tags.ptr(), t));
        }
    }

    nb::object summary = take(PyDict_New());
    // The dict takes its own reference to the value, so the temporaries passed below may die at
    // the end of their statement.
    auto set = [&](PyObject *key, nb::handle value) {
        check(PyDict_SetItem(summary.ptr(), key, value.ptr()));
    };
    set(n.tag, call_get_run_field(run, n.tag));
    set(n.score, call_get_run_field(run, n.score));
    set(n.learning_environment_path, call_get_run_field(run, n.learning_environment_path));
    set(n.environment_tags, environment_tags);
    set(n.simulation_input,
        call_extract_serialized_value(call_get_run_field(run_result, n.simulation_input)));
    set(n.final_agent_output,
        call_extract_serialized_value(call_get_run_field(run_result, n.final_agent_output)));
    set(n.failure, call_format_failure_summary(call_get_run_field(run_result, n.failure)));
    set(n.normalized_evaluators, evaluators);
    set(n.evaluator_outcome_summary, call_summarize_evaluator_outcomes(evaluators));
    set(n.symptom_summary, call_infer_run_symptom_summary(run_result, evaluators));
    set(n.component_trace_summary, call_summarize_component_traces(run_result));
    set(n.usage_summary, call_summarize_usage(run_result));
    set(n.run_result, run_result);
    return nb::steal<nb::dict>(summary.release());
}

namespace {

// Writes nine of the summary's fields; `environment_tags`, `normalized_evaluators`,
// `usage_summary` and `run_result` stay out of the block. A missing key raises instead of leaving
// an element blank. The block ends without a newline because the caller writes the separators.
void write_run_block(Writer &w, nb::handle summary, Py_ssize_t index) {
    const Names &n = names();
    // `summary[key]`: the run summary holds every key (a substituted summary function may not).
    auto field = [&](PyObject *key) { return take(PyObject_GetItem(summary.ptr(), key)); };
    w.ascii("<run index=\"").number(index).ascii("\">\n");
    w.ascii("<tag>").value(field(n.tag)).ascii("</tag>\n");
    w.ascii("<score>").value(field(n.score)).ascii("</score>\n");
    w.ascii("<learning_environment_path>")
        .value(field(n.learning_environment_path))
        .ascii("</learning_environment_path>\n");
    w.ascii("<symptom_summary>").value(field(n.symptom_summary)).ascii("</symptom_summary>\n");
    w.ascii("<simulation_input>").value(field(n.simulation_input)).ascii("</simulation_input>\n");
    w.ascii("<final_agent_output>").value(field(n.final_agent_output)).ascii("</final_agent_output>\n");
    w.ascii("<failure>").value(field(n.failure)).ascii("</failure>\n");
    // The element name differs from the key here: the text comes from `evaluator_outcome_summary`.
    w.ascii("<evaluator_outcomes>")
        .value(field(n.evaluator_outcome_summary))
        .ascii("</evaluator_outcomes>\n");
    w.ascii("<component_trace_summary>")
        .value(field(n.component_trace_summary))
        .ascii("</component_trace_summary>\n");
    w.ascii("</run>");
}

}  // namespace

// Takes any iterable and walks it once, so a generator works, while None raises TypeError.
nb::str serialize_runs(nb::handle runs) {
    nb::object it = take(PyObject_GetIter(runs.ptr()));
    Writer w;
    Py_ssize_t index = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object run = nb::steal(raw);
        nb::object summary = call_normalize_run_summary(run);
        // `index` still counts the blocks already written here and is raised just after, so two
        // runs are numbered 1 and 2 with one blank line between them.
        if (index > 0) w.ascii("\n\n");
        write_run_block(w, summary, ++index);
    }
    // `PyIter_Next` returns null both at the end and on an error. This check must come before the
    // empty case, or an iterator failing on its first item would pass for "<runs />".
    if (PyErr_Occurred()) throw nb::python_error();
    if (index == 0) return nb::str("<runs />");
    return w.finish();
}

}  // namespace kesmo::evidence
