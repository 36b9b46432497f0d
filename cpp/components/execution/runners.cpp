// The agent runners: each runs one agent role once through the Agents SDK on one prompt and turns the final
// output of the run into the role's result.
//
// The SDK is imported inside every run, never while the module loads, so the module works without it and a
// missing SDK fails only the awaiting call. Helpers, parsers, the shell executor factory and the editor class
// are looked up in the module namespace when a run needs them, like the globals of any module function, so a
// substituted name is the one used. Nothing here catches an error: SDK errors, a failed path resolution and
// whatever the run raises reach the awaiting caller unchanged.
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "components/frame.hpp"
#include "core/coro.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::components {
namespace {

nb::object attr(const char *name) {
    return module_attr(kModuleName, name);
}

// ---- instruction texts ---------------------------------------------------------------------------------

constexpr const char *kStructureAnalystInstructions =
    "You analyze the runtime structure of an agent for optimizer planning and review. Inspect the local "
    "workspace and grounding files before making claims about agent identity or runtime path. Use shell only "
    "for read-only workspace inspection. Do not edit code. Your final response must be valid JSON matching "
    "the "
    "requested structure-analysis schema.";

constexpr const char *kFailureAnalystInstructions =
    "You analyze optimizer failure evidence before planning. Do not inspect files. Web search is optional "
    "and "
    "should only be used when a concrete open question depends on external provider, API, SDK, framework, "
    "model, or library behavior. Stay local-first, and do not search if the local evidence is already "
    "enough. "
    "Your final response must be valid JSON matching the requested failure-analysis schema.";

constexpr const char *kExplorePlannerInstructions =
    "You are planning a generalizable optimizer fix. Use the precomputed structure and failure analysis "
    "artifacts as your primary evidence. Inspect the local workspace and grounding files only when needed to "
    "validate a specific target area before making product-identity or solution-class assumptions. Use a "
    "small "
    "number of focused shell commands, then stop inspecting and produce the diagnosis. Do not loop through "
    "alternate shell attempts once the active path and target files are sufficiently grounded. Web search is "
    "optional and should only be used when choosing between plausible plans requires confirming external "
    "API, "
    "SDK, provider, model, framework, or versioned-library behavior. Do not use web search for broad "
    "research "
    "or generic idea generation. Use shell only for read-only workspace inspection. Do not edit code. Your "
    "final response must be valid JSON matching the requested diagnosis schema.";

constexpr const char *kExplorerInstructions =
    "You are a code-editing agent improving an existing Python codebase based on run evidence. Inspect the "
    "relevant files before editing them, and localize the exercised path before you patch anything. Use "
    "shell "
    "only for read-only workspace inspection, and prefer focused commands like rg, find, cat, sed, ls, pwd, "
    "grep, head, tail, and wc over broad exploratory command chains. Only edit files that are necessary for "
    "the "
    "already chosen plan. Keep changes minimal, local, and on the exercised path. If you cannot verify that "
    "the "
    "chosen mechanism is actually consumed on the real simulator/runtime/agent path, make no code changes "
    "and "
    "explain the blocker instead. After editing, re-read the changed files and verify the final code still "
    "matches the chosen plan and exercised-path reasoning. Web search is optional and should only be used as "
    "a "
    "last-mile implementation aid for exact external API or SDK details required by the already chosen plan. "
    "Do not use web search for broad research, rediagnosis, or to change strategy. Use apply_patch for all "
    "file "
    "modifications. Do not run tests. After you finish editing, your final response must be a short "
    "plain-text "
    "change summary that says what changed, why it is on the exercised path, and why that path should "
    "consume "
    "it.";

constexpr const char *kAnchorReviewerInstructions =
    "You are a code reviewer for optimizer-generated changes. Use a small number of focused shell commands, "
    "then "
    "stop inspecting and produce the review. Use shell only for read-only inspection of the edited "
    "workspace. "
    "Do not edit files. Your final response must be valid JSON matching the requested review schema.";

constexpr const char *kRegressionReviewerInstructions =
    "You are a final regression reviewer for optimizer-generated changes. Use a small number of focused "
    "shell "
    "commands, then stop inspecting and produce the review. Use shell only for read-only inspection of the "
    "edited workspace. Do not edit files. Your final response must be valid JSON matching the requested "
    "regression review schema.";

constexpr const char *kRegressionSelectorInstructions =
    "You are selecting high-signal regression environments for an optimizer candidate. Inspect the local "
    "workspace and grounding files before deciding what broader checks matter. Use shell only for read-only "
    "workspace inspection. Do not edit code. Your final response must be valid JSON matching the requested "
    "regression target selection schema.";

constexpr const char *kResultReporterInstructions =
    "You write the final human-facing optimizer report after accepted changes are known. Do not inspect "
    "files "
    "or use tools. Your final response must be valid JSON matching the requested report schema.";

constexpr const char *kMemoryCompactorInstructions =
    "You compact optimizer memory managed sections. Do not inspect files or use tools. Your final response "
    "must "
    "be valid JSON matching the requested compaction schema.";

constexpr int kWorkspaceRoleTurns = 30;
constexpr int kToolLessRoleTurns = 8;

// ---- the SDK ------------------------------------------------------------------------------------------

// `from agents import <names>`: a missing SDK is the interpreter's own import error, a missing name the
// ImportError that `from ... import` raises.
class Sdk {
  public:
    explicit Sdk(std::initializer_list<const char *> names) {
        nb::list fromlist;
        for (const char *name : names) fromlist.append(name);
        PyObject *mod = PyImport_ImportModuleLevel("agents", nullptr, nullptr, fromlist.ptr(), 0);
        if (!mod) raise_python_error();
        nb::object agents = nb::steal(mod);
        for (const char *name : names) {
            PyObject *value = PyObject_GetAttrString(agents.ptr(), name);
            if (!value) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_python_error();
                PyErr_Clear();
                raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from 'agents'");
            }
            names_.emplace(name, nb::steal(value));
        }
    }
    const nb::object &operator[](const std::string &name) const { return names_.at(name); }

  private:
    std::map<std::string, nb::object> names_;
};

// `Path(workspace_path).resolve()`: absolute, symbolic links followed, non-strict.
nb::object resolve_workspace(nb::handle workspace_path) {
    return attr("Path")(workspace_path).attr("resolve")();
}

nb::object model_settings(const Sdk &sdk) {
    return sdk["ModelSettings"](nb::arg("verbosity") = "low");
}

nb::object shell_tool(const Sdk &sdk, nb::handle workspace_root) {
    return sdk["ShellTool"](nb::arg("executor") = attr("_shell_executor_factory")(workspace_root));
}

nb::object web_search_tool(const Sdk &sdk) {
    return sdk["WebSearchTool"](nb::arg("external_web_access") = true);
}

// `Agent(name=..., instructions=..., model=..., model_settings=ModelSettings(verbosity="low"), tools=...)`;
// the settings are built before the tools, as the keywords are evaluated in that order. `tools` is left out
// altogether for a role without tools.
template <typename MakeTools>
nb::object build_agent(const Sdk &sdk, nb::handle name, nb::handle instructions, nb::handle model,
                       MakeTools &&make_tools) {
    nb::object settings = model_settings(sdk);
    nb::list tools = make_tools();
    return sdk["Agent"](nb::arg("name") = name, nb::arg("instructions") = instructions,
                        nb::arg("model") = model, nb::arg("model_settings") = settings,
                        nb::arg("tools") = tools);
}

nb::object build_tool_less_agent(const Sdk &sdk, nb::handle name, nb::handle instructions, nb::handle model) {
    nb::object settings = model_settings(sdk);
    return sdk["Agent"](nb::arg("name") = name, nb::arg("instructions") = instructions,
                        nb::arg("model") = model, nb::arg("model_settings") = settings);
}

// `Runner.run(agent, input=prompt, max_turns=max_turns)`, not yet awaited.
nb::object start_run(const Sdk &sdk, nb::handle agent, nb::handle prompt, nb::handle max_turns) {
    return sdk["Runner"].attr("run")(agent, nb::arg("input") = prompt, nb::arg("max_turns") = max_turns);
}

// `getattr(result, "final_output", "")`.
nb::object final_output(nb::handle result) {
    return getattr_or(result, "final_output", nb::str(""));
}

// The final output as text: none is the empty text, a text stays as it is, anything else in its text form.
nb::object as_text(nb::object output) {
    if (output.is_none()) return nb::str("");
    return text_form(output);
}

// ---- the runners -----------------------------------------------------------------------------------------

Task run_shell_json_agent(nb::object workspace_path, nb::object prompt, nb::object model, nb::object name,
                          nb::object instructions, nb::object max_turns) {
    Sdk sdk({"Agent", "ModelSettings", "Runner", "ShellTool"});
    nb::object workspace_root = resolve_workspace(workspace_path);
    nb::object agent = build_agent(sdk, name, instructions, model, [&] {
        nb::list tools;
        tools.append(shell_tool(sdk, workspace_root));
        return tools;
    });
    nb::object result = co_await start_run(sdk, agent, prompt, max_turns);
    co_return as_text(final_output(result));
}

// Awaits the shared runner (as the module holds it now) for a workspace role and returns the text.
nb::object start_shell_json_agent(nb::handle workspace_path, nb::handle prompt, nb::handle model,
                                  const char *name, const char *instructions) {
    return attr("_run_shell_json_agent")(nb::arg("workspace_path") = workspace_path,
                                         nb::arg("prompt") = prompt, nb::arg("model") = model,
                                         nb::arg("name") = name, nb::arg("instructions") = instructions,
                                         nb::arg("max_turns") = kWorkspaceRoleTurns);
}

Task run_structure_analysis_agent(nb::object workspace_path, nb::object prompt, nb::object model) {
    nb::object text = co_await start_shell_json_agent(
        workspace_path, prompt, model, "optimizer_structure_analyst", kStructureAnalystInstructions);
    co_return attr("_parse_structure_analysis_output")(text);
}

Task run_failure_analysis_agent(nb::object prompt, nb::object model) {
    Sdk sdk({"Agent", "ModelSettings", "Runner", "WebSearchTool"});
    nb::object agent = build_agent(sdk, nb::str("optimizer_failure_analyst"),
                                   nb::str(kFailureAnalystInstructions), model, [&] {
                                       nb::list tools;
                                       tools.append(web_search_tool(sdk));
                                       return tools;
                                   });
    nb::object result = co_await start_run(sdk, agent, prompt, nb::int_(kWorkspaceRoleTurns));
    co_return attr("_parse_failure_analysis_output")(final_output(result));
}

Task run_explore_diagnosis_agent(nb::object workspace_path, nb::object prompt, nb::object model) {
    Sdk sdk({"Agent", "ModelSettings", "Runner", "ShellTool", "WebSearchTool"});
    nb::object workspace_root = resolve_workspace(workspace_path);
    nb::object agent = build_agent(sdk, nb::str("optimizer_explore_planner"),
                                   nb::str(kExplorePlannerInstructions), model, [&] {
                                       nb::list tools;
                                       tools.append(shell_tool(sdk, workspace_root));
                                       tools.append(web_search_tool(sdk));
                                       return tools;
                                   });
    nb::object result = co_await start_run(sdk, agent, prompt, nb::int_(kWorkspaceRoleTurns));
    co_return attr("_parse_explore_diagnosis_output")(final_output(result));
}

Task run_editing_agent(nb::object workspace_path, nb::object prompt, nb::object model) {
    Sdk sdk({"Agent", "ApplyPatchTool", "ModelSettings", "Runner", "ShellTool", "WebSearchTool"});
    nb::object workspace_root = resolve_workspace(workspace_path);
    nb::object editor = attr("_WorkspaceApplyPatchEditor")(workspace_root);
    nb::object agent =
        build_agent(sdk, nb::str("optimizer_explorer"), nb::str(kExplorerInstructions), model, [&] {
            nb::list tools;
            tools.append(shell_tool(sdk, workspace_root));
            tools.append(web_search_tool(sdk));
            tools.append(sdk["ApplyPatchTool"](nb::arg("editor") = editor));
            return tools;
        });
    nb::object result = co_await start_run(sdk, agent, prompt, nb::int_(kWorkspaceRoleTurns));
    co_return as_text(final_output(result));
}

Task run_review_anchor_agent(nb::object workspace_path, nb::object prompt, nb::object model) {
    nb::object text = co_await start_shell_json_agent(
        workspace_path, prompt, model, "optimizer_anchor_reviewer", kAnchorReviewerInstructions);
    co_return attr("_parse_review_anchor_output")(text);
}

Task run_review_regression_agent(nb::object workspace_path, nb::object prompt, nb::object model) {
    nb::object text = co_await start_shell_json_agent(
        workspace_path, prompt, model, "optimizer_regression_reviewer", kRegressionReviewerInstructions);
    co_return attr("_parse_review_regression_output")(text);
}

Task run_regression_target_selection_agent(nb::object workspace_path, nb::object prompt, nb::object model) {
    nb::object text = co_await start_shell_json_agent(
        workspace_path, prompt, model, "optimizer_regression_selector", kRegressionSelectorInstructions);
    co_return attr("_parse_regression_target_selection_output")(text);
}

// The two roles without tools and without a workspace.
Task run_tool_less_agent(nb::object prompt, nb::object model, const char *name, const char *instructions,
                         const char *parser) {
    Sdk sdk({"Agent", "ModelSettings", "Runner"});
    nb::object agent = build_tool_less_agent(sdk, nb::str(name), nb::str(instructions), model);
    nb::object result = co_await start_run(sdk, agent, prompt, nb::int_(kToolLessRoleTurns));
    co_return attr(parser)(final_output(result));
}

Task run_optimization_report_agent(nb::object prompt, nb::object model) {
    return run_tool_less_agent(std::move(prompt), std::move(model), "optimizer_result_reporter",
                               kResultReporterInstructions, "_parse_optimization_report_output");
}

Task run_memory_compaction_agent(nb::object prompt, nb::object model) {
    return run_tool_less_agent(std::move(prompt), std::move(model), "optimizer_memory_compactor",
                               kMemoryCompactorInstructions, "_parse_memory_compaction_output");
}

// ---- registration
// ------------------------------------------------------------------------------------------

// The annotation map, kept as texts like every function of the module.
void annotate(nb::object fn, std::initializer_list<std::pair<const char *, const char *>> annotations) {
    nb::dict map;
    for (auto [key, text] : annotations) map[key] = text;
    fn.attr("__annotations__") = map;
}

// The nine runners share one shape: keyword-only `workspace_path` (when the role has a workspace), `prompt`
// and `model`, whose default is the value of DEFAULT_EXPLORE_MODEL when the function is created.
void def_workspace_runner(nb::module_ &m, const char *name, Task (*fn)(nb::object, nb::object, nb::object),
                          const char *returns) {
    nb::object model = m.attr("DEFAULT_EXPLORE_MODEL");
    nb::object f = def_coroutine(m, name, fn, nb::kw_only(), nb::arg("workspace_path").none(),
                                 nb::arg("prompt").none(), nb::arg("model").none() = model);
    annotate(f, {{"workspace_path", "Path"}, {"prompt", "str"}, {"model", "str"}, {"return", returns}});
}

void def_prompt_runner(nb::module_ &m, const char *name, Task (*fn)(nb::object, nb::object),
                       const char *returns) {
    nb::object model = m.attr("DEFAULT_EXPLORE_MODEL");
    nb::object f =
        def_coroutine(m, name, fn, nb::kw_only(), nb::arg("prompt").none(), nb::arg("model").none() = model);
    annotate(f, {{"prompt", "str"}, {"model", "str"}, {"return", returns}});
}

void add_explore_runners(nb::module_ &m) {
    nb::object shared =
        def_coroutine(m, "_run_shell_json_agent", &run_shell_json_agent, nb::kw_only(),
                      nb::arg("workspace_path").none(), nb::arg("prompt").none(), nb::arg("model").none(),
                      nb::arg("name").none(), nb::arg("instructions").none(), nb::arg("max_turns").none());
    annotate(shared, {{"workspace_path", "Path"},
                      {"prompt", "str"},
                      {"model", "str"},
                      {"name", "str"},
                      {"instructions", "str"},
                      {"max_turns", "int"},
                      {"return", "str"}});
    def_workspace_runner(m, "_run_editing_agent", &run_editing_agent, "str");
    def_prompt_runner(m, "_run_failure_analysis_agent", &run_failure_analysis_agent,
                      "FailureAnalysisAgentResult");
    def_workspace_runner(m, "_run_structure_analysis_agent", &run_structure_analysis_agent,
                         "StructureAnalysisAgentResult");
    def_workspace_runner(m, "_run_explore_diagnosis_agent", &run_explore_diagnosis_agent,
                         "ExploreDiagnosisAgentResult");
}

void add_review_runners(nb::module_ &m) {
    def_workspace_runner(m, "_run_review_anchor_agent", &run_review_anchor_agent, "ReviewAnchorOutputSchema");
    def_workspace_runner(m, "_run_review_regression_agent", &run_review_regression_agent,
                         "ReviewRegressionAgentResult");
    def_prompt_runner(m, "_run_optimization_report_agent", &run_optimization_report_agent,
                      "OptimizationReportAgentResult");
    def_prompt_runner(m, "_run_memory_compaction_agent", &run_memory_compaction_agent,
                      "MemoryCompactionOutputSchema");
    def_workspace_runner(m, "_run_regression_target_selection_agent", &run_regression_target_selection_agent,
                         "RegressionTargetSelectionAgentResult");
}

Registration explore_reg(kOrderExploreRunners, &add_explore_runners);
Registration review_reg(kOrderReviewRunners, &add_review_runners);

}  // namespace
}  // namespace kesmo::components
