"""Explore-chain prompts (structure analysis, failure analysis, diagnosis, implementation) and the serializers
they and the review prompts share: environment intent, approved plan and code-diff summary.

Expected texts are written out here line by line; the embedded policy texts, hints and run-evidence
serializers are taken from their own functions, which have their own tests."""
import json

import pytest

from kesmo_agent_backend.optimizer import components as c
from kesmo_agent_backend.optimizer import schemas as s

LAST = "last"

STRUCTURE_INSTRUCTIONS = [
    'You are analyzing the runtime structure of an agent codebase for an optimizer.',
    '',
    'Your task:',
    '- inspect the local workspace code, curated grounding artifacts, and active environment files',
    '- describe what kind of agent this is and which runtime path the active environments are actually exercising',
    '- identify which solution classes are naturally in-bounds and which would shift the product or bypass the intended path',
    '- identify whether simulator replay wiring may need additive compatibility updates if the agent/runtime interface broadens',
    '- be explicit about uncertainty when the structure cannot be inferred confidently',
    '',
    'Constraints:',
    '- use shell only for read-only workspace inspection',
    '- do not edit code',
    '- do not run tests',
    '- the mirrored workspace root contains the real source tree; `.kesmo_optimizer/` contains optimizer-created artifacts and summaries only',
    '- start from the curated grounding artifacts under `.kesmo_optimizer/`, then inspect real source at the workspace-root-relative paths those artifacts mention',
    '- focus on the current runtime structure, not on proposing a patch',
    '- treat the active environment target as the primary boundary:',
    '  - when the active environments are end-to-end (`target_type=agent`), the agent entrypoint and simulator replay path are primary',
    '  - component import paths from `learning-env-context.json` are only primary when an active environment explicitly targets that component',
    '  - helper/runtime files can be related without being on the direct active path',
    '- distinguish agent-core capability paths from runtime-boundary paths:',
    "  - identify which files primarily define the agent's normal reasoning/tool behavior",
    '  - identify which files are mainly replay wrappers, payload normalizers, interceptors, or boundary adapters',
    '  - a runtime boundary file may be on-path without being the right place to add narrow task-solving logic',
    '- distinguish the exercised wrapper path from the most likely failure mechanism:',
    '  - a replay/runtime wrapper that delegates into the agent is boundary code, but not automatically the most likely reason a wrong answer happened',
    '  - if the observed symptom is a wrong semantic answer rather than a missing or malformed surfaced answer, prefer the answer-generation path as the likely mechanism area unless local evidence says otherwise',
    '- treat simulator compatibility as an additive contract problem:',
    '  - existing simulator entry scripts and current invocation defaults must keep working',
    '  - simulator changes may add optional interfaces or expose additional components when needed',
    '  - do not recommend breaking or replacing the current simulator contract',
]

STRUCTURE_TEMPLATE = [
    (0, "{"),
    (2, 'summary', 'text', '<short structural summary>'),
    (2, 'agent_identity', 'text', '<what the agent fundamentally is>'),
    (2, 'active_runtime_path', 'text', '<what runtime path the active environments appear to exercise>'),
    (2, 'active_path_basis', 'list', '<concrete reason>'),
    (2, 'in_path_files_or_areas', 'list', '<path or area directly on the active path>'),
    (2, 'agent_core_paths', 'list', "<path primarily responsible for the agent's normal reasoning/tool behavior>"),
    (2, 'runtime_boundary_paths', 'list', '<path primarily acting as runtime/replay/wrapper boundary>'),
    (2, 'capability_bypass_risks', 'list', '<path or mechanism where a narrow helper could bypass normal agent behavior>'),
    (2, 'allowed_solution_classes', 'list', '<class of fix>'),
    (2, 'disallowed_solution_classes', 'list', '<class of fix>'),
    (2, 'inconsistency', 'text', '<prompt/context/tmp-dir/tooling issue noticed while solving, or empty>', LAST),
    (0, "}"),
]

FAILURE_INSTRUCTIONS = [
    'You are analyzing optimizer run evidence before code planning.',
    '',
    'Your task:',
    '- read the run evidence, structure analysis, active environment metadata, and memory',
    '- distill the main issue clusters in the batch into a concise reusable analysis',
    '- identify whether the batch suggests a user-fixable runtime or configuration issue that code edits alone cannot solve',
    '- use repeated or contradictory memory as advisory evidence that can raise the bar for retries, but do not let memory veto a fix family by itself',
    '- prefer mechanism-level conclusions over patch ideas',
    '- distinguish between:',
    '  - where the failure mechanism likely lives',
    '  - what plan classes that mechanism does not justify',
    '- do not collapse “mechanism-level fix” into “product-valid fix”',
    '- a mechanism-level intervention still fails if it is mainly a narrow benchmark-shaped insertion rather than a reusable capability improvement',
    '- do not assume the right answer is a narrow deterministic helper, but do evaluate whether a reusable in-path capability addition could be product-authentic',
    '- when newer memory within the same document conflicts with older success-pattern bullets, treat the newer evidence and contradiction-oriented guidance as the stronger signal',
    '- if the same mechanism class is merely rebranded with broader language, still treat it as a retry of that mechanism class',
    '- keep explicit track of what comes from current run evidence, what comes from memory, and what remains uncertain',
    '- do not write “already tried and failed”, “disconfirmed”, or equivalent language unless the run evidence or loaded memory explicitly supports that claim',
    '- if memory is suggestive but not decisive, say so and keep the diagnosis conditional rather than categorical',
    '- web search is optional, not required',
    '- stay local-first: search only when a concrete open question depends on external provider, API, SDK, framework, model, or versioned-library behavior',
    '- if you search, use it to validate or rule out a specific failure hypothesis rather than to brainstorm fixes',
    '- prefer authoritative technical sources and summarize only the specific externally grounded facts that change your diagnosis',
    '- if no external fact is needed, do not search',
    '',
    'Constraints:',
    '- do not inspect files',
    '- do not use tools other than optional web search',
    '- do not propose code edits directly',
    "- emit `primary_warning` only when the evidence strongly suggests a user-fixable runtime/config issue that the optimizer's code edits alone cannot fix",
    '- do not emit `primary_warning` for ordinary poor agent behavior, weak outputs, or generic optimizer uncertainty',
    '- keep `primary_warning` concise, precise, and directly actionable for the user',
    '- when `primary_warning` is present, phrase it like a direct next step, for example: `Missing OPENAI_API_KEY, make sure to set it through environment variable`',
    '- if the evidence is weak or conflicting, say so explicitly',
    '- if the batch contains unrelated failures, favor constraints that help diagnosis choose one coherent subset for this turn rather than forcing one mechanism to explain everything',
]

FAILURE_TEMPLATE = [
    (0, "{"),
    (2, 'diagnosed_issue_summary', 'text', '<short issue summary>'),
    (2, 'mechanism_class', 'text', '<short mechanism label>'),
    (2, 'evidence_highlights', 'list', '<evidence>'),
    (2, 'recommended_constraints', 'list', '<constraint diagnosis should obey>'),
    (2, 'grounded_external_notes', 'list', '<short externally grounded fact that materially changed the diagnosis>'),
    (2, 'primary_warning', 'text', '<concise user-facing warning for a runtime/config issue that code edits alone cannot fix, or empty>'),
    (2, 'inconsistency', 'text', '<prompt/context/tmp-dir/tooling issue noticed while solving, or empty>', LAST),
    (0, "}"),
]

PLANNING_INSTRUCTIONS = [
    'You are diagnosing how to improve an agent codebase based on optimizer run evidence.',
    '',
    'Your job is not to edit code yet. First produce a concrete implementation plan that is generalizable.',
    '',
    'Planning guidance:',
    "- first infer the agent's product identity and allowed solution classes from the grounding artifacts, active environments, code shape, and memory",
    '- treat the optimizer scope below as a hard constraint',
    '- first try to make the best credible progress within that scope',
    '- if the anchor batch already looks good enough, or if every plausible in-scope legitimate plan class has been considered and rejected with explicit reasons, return `chosen_plan = null` with a clear rationale instead of forcing a speculative patch',
    '- returning no plan is a valid no-change outcome when keeping the current code is the right decision for this turn',
    '- only conclude that scope escalation is needed when the current issue appears genuinely blocked by the stated scope',
    '- infer the issue clusters or improvement opportunities represented in the batch rather than assuming one dominant issue',
    '- prefer the smallest plausible fix that improves the intended agent capability, not merely the smallest fix that could raise this environment score',
    '- do not force a smaller change first when the current evidence already shows that smaller in-path changes would be insufficient even if implemented correctly',
    '- when smaller in-path changes are already known to be insufficient under correct implementation, prefer the smallest larger in-path change that still looks product-authentic and mechanism-matched',
    '- one optimizer turn does not need to fix every failing environment in the batch',
    '- choose the best coherent subset of environments for one turn and explicitly defer the rest when one plan should not cover them all',
    '- compare at least these broad plan classes when they are plausible:',
    '  - weak in-path nudges such as prompt/config adjustments',
    '  - stronger in-path capability additions that improve the normal agent behavior',
    '  - bypasses, interceptors, or shortcut-style alternatives',
    '- consider at least one smaller/easier option and one larger/structural option when possible',
    '- no-change decision policy:',
    '  - treat `chosen_plan = null` as an exceptional, last-resort outcome, not as the default after rejecting one tempting fix',
    '  - search hard for alternative in-scope legitimate solutions before returning `chosen_plan = null`',
    '  - rejecting an obvious benchmark-shaped bypass, shortcut, interceptor, parser, or micro-solver is not sufficient for `chosen_plan = null`',
    '  - before returning `chosen_plan = null`, exhaust whether another credible in-scope authentic plan remains, especially a stronger in-path capability addition or a larger structural in-path change that still preserves product identity',
    '  - do not collapse to `chosen_plan = null` merely because a prompt/config nudge looks too weak when broader changes are still allowed by scope',
    '  - do not emit `chosen_plan = null` merely because the best remaining plan is somewhat uncertain; prefer the best grounded cautious plan unless the remaining options are explicitly rejected',
    '  - if any plausible normal-path, reusable, local capability addition or structural in-path change remains, prefer a cautious plan over `chosen_plan = null`',
    '  - if no authentic in-scope plan remains, say which remaining plan classes were considered and why they failed on efficacy, authenticity/product fit, scope, path-consumption, or evidence grounds',
    '- when an in-path capability addition is plausible, evaluate it explicitly on these axes before rejecting it:',
    '  - whether it is on the normal agent path',
    '  - whether it is reusable beyond the literal probe',
    '  - whether it is local and non-paid',
    '  - whether a product owner would plausibly want it even without this benchmark',
    '  - whether it improves agent capability rather than bypassing agent behavior',
    '- visible normal-path extension seams such as agent construction sites, tool lists, runtime agent wiring, or adapter-owned agent instances count as real grounding for a cautious capability-addition plan unless there is specific contrary evidence',
    '- apply the source priority policy below when memory conflicts with principles or current evidence',
    '- if you still consider a previously contested mechanism family, you must explain:',
    '  - what the newest memory says about that family',
    '  - what genuinely new evidence now exists',
    '  - why the newer warning does not control this case',
    '- if you cannot supply that explanation, reject the plan family before planning',
    '- distinguish what comes from fixed principles, current env/run evidence, and memory; if memory loses a conflict, say so in your rationale',
    '- do not let memory alone justify `chosen_plan = null`; a no-change outcome still needs current grounding that no credible in-scope change is worth attempting',
    '- if memory only weakens confidence but a plausible in-scope fix still exists, prefer a cautious plan over an overstated no-change conclusion',
    '- do not claim that a broad fix family is already disconfirmed unless the memory or current evidence explicitly supports that breadth',
    '- allow both prompt/config-like and structural code changes, but only when justified by mechanism-level reasoning',
    '- use current run evidence and environment intent as the primary sources of truth for the current failure mechanism',
    '- use the precomputed failure analysis as a synthesized aid for grouping evidence and listing candidate constraints, not as a replacement for direct evidence',
    '- inspect the workspace only when needed to validate a concrete target area before choosing a plan',
    '- web search is optional, not required',
    '- stay local-first: only search when deciding between plausible fix paths requires confirming external API, SDK, model, provider, framework, or versioned-library behavior',
    '- do not do broad exploratory research or search for general ideas',
    '- use search to validate the chosen plan class or reject a tempting but externally unsupported one',
    '- if no external fact is needed to choose the plan, do not search',
    '- when the optimizer scope forbids a tempting mechanism or target area, reject it rather than silently widening scope',
    '- if you reject an in-path capability addition as inauthentic, explain which authenticity checks failed and why it is benchmark-shaped, too narrow, or product-misaligned rather than merely saying it is deterministic',
    '- do not reject a reusable normal-path capability addition solely because the current chatbot is minimal; if it is local, reusable, exercised on the normal path, and product-legitimate beyond the literal probe, it is still a credible plan class',
    '- if the run evidence shows a stable wrong answer, do not default to runtime-output shaping, serialization, or wrapper-surfacing hypotheses unless you can point to concrete local evidence that the surfaced evaluator-visible text is being mangled',
    '- if you choose a wrapper/runtime-contract fix anyway, your rationale must explain why the more obvious semantic answer-generation hypothesis is less likely',
    '- if prior memory or failure analysis already disconfirms a mechanism class, do not recycle it without explicit new evidence',
    '- identify the exact exercised execution path for this batch, including the relevant simulator adapter/runner behavior, runtime entrypoint, payload/state normalization, and where agent construction actually happens',
    '- before choosing a plan, explain where on that exercised path the proposed mechanism would take effect',
    '- if you cannot point to an exercised path location where the mechanism would actually be consumed, return `chosen_plan = null` rather than inventing a speculative patch',
    '- explicitly distinguish whether prior evidence suggests the mechanism family is likely not exercised at all, exercised but too weak, or simply still uncertain',
    '- after a small number of focused inspections, stop inspecting and produce the best grounded conclusion you can; do not keep looping through alternative shell checks without new evidence',
    '- when returning `chosen_plan = null`, make the blocking reason legible: distinguish failure of the remaining alternatives on efficacy, authenticity/product fit, scope, path-consumption, or unresolved evidence',
    '- use commonsense product judgment:',
    '  - ask whether a human product owner would consider the chosen change a genuinely better agent for the scenario the environment represents',
    '  - prefer capability-building changes over benchmark-shaped task solvers',
    '  - mechanism-level is not enough by itself; the mechanism must still clear product-fit and shortcut-risk checks',
    '  - solving the apparent failure mechanism is not sufficient when the mechanism itself is only a narrow benchmark-shaped insertion rather than a reusable capability improvement',
    '  - environments are like unit tests: build the right behavior that the test verifies, not a bespoke behavior that merely passes the test',
]

DIAGNOSIS_TEMPLATE = [
    (0, "{"),
    (2, 'diagnosed_issue_summary', 'text', '<short summary of the main issue>'),
    (2, 'intended_capability_or_user_expectation', 'text', '<the broader user scenario or product expectation the environment represents>'),
    (2, 'capability_authenticity', 'choice', ['authentic_improvement', 'parallel_subsystem', 'unclear']),
    (2, 'authenticity_rationale', 'text', '<why the candidate mechanism is or is not an authentic agent improvement>'),
    (2, 'grounded_external_notes', 'list', '<short externally grounded fact that materially influenced the chosen plan>'),
    (2, 'chosen_plan', "object"),
    (4, 'name', 'text', '<short plan name>'),
    (4, 'change_scope', 'choice', ['prompt_or_config', 'local_logic', 'structural']),
    (4, 'plan_summary', 'text', '<smallest plausible generalizable fix>'),
    (4, 'rationale', 'text', '<why this addresses the mechanism>'),
    (4, 'targeted_environment_paths', 'list', '<batch environment path this turn is intentionally trying to improve>'),
    (4, 'deferred_environment_paths', 'list', '<batch environment path intentionally left for future turns>'),
    (4, 'target_selection_rationale', 'text', '<why this subset is the best coherent progress target for one turn>'),
    (4, 'defer_rationale', 'text', "<why the deferred environments should not be forced into this turn's fix>"),
    (4, 'affected_files_or_areas', 'list', '<path or area>'),
    (4, 'requires_simulator_updates', "bool"),
    (4, 'simulator_update_rationale', 'text', '<why simulator compatibility work is or is not needed>'),
    (4, 'simulator_target_areas', 'list', '<simulator path or area>'),
    (4, 'simulator_contract_change_kind', 'choice', ['none', 'internal_only', 'additive_interface']),
    (4, 'simulator_backward_compatibility_notes', 'text', '<how old simulator entry behavior remains valid>', LAST),
    (2, "} | null,"),
    (2, 'anti_overfitting_rationale', 'text', '<why the chosen plan avoids overfitting>'),
    (2, 'inconsistency', 'text', '<prompt/context/tmp-dir/tooling issue noticed while solving, or empty>', LAST),
    (0, "}"),
]

NULL_PLAN_RULES = [
    'When `chosen_plan` is null:',
    '- `diagnosed_issue_summary` must still explain why no change should be made',
    '- use this path for cases like “anchor batch already good”, “no meaningful issue detected”, or “every plausible in-scope legitimate fix has been considered and rejected”',
    '- explain why no remaining credible in-scope authentic plan is worth attempting after explicitly exhausting the plausible alternatives',
    '- if relevant, distinguish rejecting a benchmark-shaped shortcut from rejecting the remaining authentic alternatives',
    '- make it clear why the result is true exhaustion rather than mere uncertainty',
    '- do not emit a fake placeholder plan just because a turn was scheduled',
]

TASK_LIST = [
    'You are implementing a pre-approved optimizer plan for an agent codebase.',
    '',
    'Your task:',
    '- inspect the code workspace',
    '- implement only the chosen plan below',
    '- keep changes minimal and local to the diagnosed mechanism',
    '- preserve the intended agent capability for the broader scenario the environment represents, not merely the representative probe case',
    '- ',
]

WORKFLOW = [
    '- trace the actual exercised path from simulator adapter/runner through runtime entrypoints to agent construction before editing any file',
    '- identify the exact point on that exercised path where the chosen mechanism will take effect',
    '- follow this workflow:',
    '  1. inspect the grounded runtime-path files and the smallest set of other files needed to confirm the exercised path',
    '  2. confirm the chosen plan still matches the observed code and identify the exact in-path edit surface',
    '  3. make the smallest viable change on that exercised path',
    '  4. re-read the changed files and verify the new mechanism is actually consumed through the simulator/runtime/agent wiring',
    '  5. if any step fails, leave code unchanged and explain the blocker clearly',
    '',
    'Constraints:',
    '- use shell only for read-only workspace inspection',
    '- prefer focused supported commands such as `rg`, `find`, `cat`, `sed`, `ls`, `pwd`, `grep`, `head`, `tail`, and `wc`',
    '- avoid fragile shell loops or broad multi-command exploration when a few focused reads are enough',
    '- use apply_patch for all file modifications',
    '- do not run tests',
    '- keep directly affected checked-in test files up to date when they encode the behavior or contract changed by the approved plan',
    '- you may edit narrowly coupled test files outside the core runtime path when needed to keep the repo consistent with the approved behavior change',
    '- do not invent broad new coverage, rewrite unrelated tests, or use test updates as a pretext for changing strategy',
    '- do not invent a different optimization strategy than the chosen plan',
    '- treat the optimizer scope below as binding; do not widen it on your own',
    '- do not add branches keyed to exact environment prompts, exact expected outputs, or evaluator-specific strings unless that is already part of the intended agent contract',
    "- do not bypass the agent's core reasoning or LLM/tool path unless the chosen plan explicitly requires it",
    '- do not replace a general agent capability with a narrower handcrafted shortcut unless the chosen plan explicitly justifies that deterministic behavior as intended product design',
    "- do not edit files outside the chosen plan's target area, except for narrowly coupled checked-in tests that must be updated to match the approved change",
    '- if the chosen plan requires simulator updates, preserve existing `.kesmo/simulator` entry script behavior and defaults',
    '- additive simulator broadening is allowed, but only through optional interfaces or compatibility-layered exposure; do not break old invocation shapes',
    '- only edit simulator files listed in `simulator_target_areas` when simulator updates are required',
    '- web search is optional, not required',
    '- use web search only as a last-mile implementation aid when the chosen plan depends on exact external API syntax, parameter names, schema shapes, initialization patterns, or migration details',
    '- do not use web search for broad research, root-cause re-diagnosis, or to change the chosen strategy',
    '- prefer the grounded external notes below before searching; if they are enough, do not search',
    '- if you cannot implement the chosen plan cleanly, make no code changes and explain the blocker in your final summary',
    '- validate that the chosen target files actually contain the diagnosed mechanism before editing',
    '- verify that the intended mechanism is actually exercised through the current simulator adapter, runner, payload-normalization, and runtime path rather than only through isolated agent/runtime code',
    '- verify whether the active path builds a fresh agent per turn, reuses a cached agent, or injects state/context elsewhere; do not assume the edited mechanism is exercised until that is checked',
    '- if you cannot point to the exact exercised path location where the new behavior is consumed, make no code changes and explain the blocker in your final summary',
    '- if the chosen target area does not contain the mechanism, do not silently broaden scope; make no code changes and explain the blocker in your final summary',
    '- if simulator adapter behavior, cached-agent construction, payload normalization, or replay wiring would bypass the intended mechanism, make no code changes and explain that blocker in your final summary',
    '- if the target area only supports a benchmark-style workaround rather than a real capability improvement, make no code changes and explain that blocker in your final summary',
    '- after editing, re-open the changed files and check that the final code matches the approved plan, not a drifted variant',
    '- after finishing, produce a short summary of what changed, why it was worth doing, where the mechanism was inserted, why the mechanism should actually be exercised on the real simulator/agent path, and whether any checked-in tests were updated or intentionally left unchanged',
    '- avoid dense chained sentences; prefer 2-4 short sentences, or a compact markdown bullet list when there are two distinct edits or effects worth separating',
]

SIM_SOURCE_GUIDANCE = (
    "when the active runtime path or chosen plan depends on simulator or replay behavior, inspect the exact "
    "local `.kesmo/simulator/` code in this workspace before choosing where to patch"
)
GROUNDING_GUIDANCE = (
    "when simulator or replay behavior matters, rely on the local `.kesmo_optimizer/grounding/` artifacts for "
    "simulator context because this mirrored workspace does not include simulator source files"
)
ENVIRONMENT_PREAMBLE = [
    "Interpret each environment as a representative probe of a broader user scenario or product expectation.",
    "Use descriptions, evaluator intent, tags, and learning-env guidance to infer what real behavior the probe "
    "is trying to verify.",
    "Do not treat the literal input example or evaluator target as the product objective by itself.",
    "",
    "Environment intent summaries:",
]
SCHEMA_LINE = "Your final response must be valid JSON matching this schema:"
MIRROR_LINE = (
    "- This temporary mirrored workspace is the only actionable root. Inspect and reason only within this mirror."
)


def template(rows):
    """Prints an answer template: indent, quoted key, ": ", the value form, a comma unless last."""
    out = []
    for row in rows:
        indent, rest = " " * row[0], row[1:]
        if len(rest) == 1:  # a brace line, printed as given
            out.append(indent + rest[0])
            continue
        key, kind = rest[0], rest[1]
        if kind == "object":
            out.append('%s"%s": {' % (indent, key))
            continue
        if kind == "bool":
            value, last = "<true|false>", False
        else:
            value, last = rest[2], rest[-1] == LAST
            if kind == "text":
                value = '"%s"' % value
            elif kind == "list":
                value = '["%s", "..."]' % value
            else:
                value = " | ".join('"%s"' % word for word in value)
        out.append('%s"%s": %s%s' % (indent, key, value, "" if last else ","))
    return "\n".join(out)


def test_templates_print_by_the_rule():
    # Spot checks of the printing rule against lines written out in full.
    assert '  "active_path_basis": ["<concrete reason>", "..."],' in template(STRUCTURE_TEMPLATE).split("\n")
    diagnosis = template(DIAGNOSIS_TEMPLATE).split("\n")
    assert diagnosis[3] == '  "capability_authenticity": "authentic_improvement" | "parallel_subsystem" | "unclear",'
    assert diagnosis[6] == '  "chosen_plan": {'
    assert diagnosis[16] == '    "requires_simulator_updates": <true|false>,'
    assert diagnosis[20] == '    "simulator_backward_compatibility_notes": "<how old simulator entry behavior remains valid>"'
    assert diagnosis[21] == "  } | null,"
    assert len(diagnosis) == 25 and len(template(FAILURE_TEMPLATE).split("\n")) == 9


# ---- fixtures ---------------------------------------------------------------------------------------------


def snapshot(paths=(), skipped=(), counts=(0, 0, 0), statuses=None):
    statuses = statuses or {}
    return s.CodeSnapshot(
        root_path="/repo",
        files=[
            s.CodeFileEntry(path=p, content="x", size_bytes=1, content_hash="h", status=statuses.get(p, "unchanged"))
            for p in paths
        ],
        skipped_files=[s.SkippedFileEntry(path=p, reason=r, size_bytes=1) for p, r in skipped],
        summary=s.CodeSnapshotSummary(
            captured_file_count=counts[0], skipped_file_count=counts[1], captured_total_bytes=counts[2]
        ),
    )


def grounding(contents):
    return s.SimulatorGroundingSchema(
        learning_env_context=s.GroundingArtifactSchema(path="learning-env-context.json", contents=contents)
    )


def env_summary(path, **kw):
    return s.ActiveEnvironmentSummarySchema(environment_path=path, **kw)


def env_doc(path, contents):
    return s.ActiveEnvironmentDocumentSchema(environment_path=path, contents=contents)


RUNS = [
    {"tag": "r1", "learning_environment_path": "envs/a.json", "run_result": {"final_agent_output": "5"}},
    {"tag": "r2", "learning_environment_path": "envs/b.json"},
]


def explore_input(**kw):
    base = dict(
        code_snapshot=snapshot(
            paths=["agent.py", ".kesmo/simulator/check.sh"],
            skipped=[("big.bin", "file_too_large"), ("vendor/x", "excluded_path"), ("big2.bin", "file_too_large")],
            counts=(12, 3, 4096),
        ),
        runs=RUNS,
        memory_context=s.MemoryContextSchema(),
        optimizer_scope=s.OptimizerScopeSchema(summary="stay in prompts"),
        simulator_grounding=grounding({"learning_env_guidance": ["g1", 3], "log_notes": ["n1"]}),
        active_environment_summaries=[
            env_summary(
                "envs/a.json",
                tags=["t1", "t2"],
                input_summary="What is 2+2?",
                evaluator_shape="exact",
                evaluator_descriptions=["checks sum", "checks format"],
            )
        ],
        active_environment_documents=[env_doc("envs/a.json", {"description": "Arithmetic \u00e9"})],
    )
    base.update(kw)
    return s.ExploreInputSchema(**base)


# The environment intent of `explore_input()`, written out.
FIXTURE_INTENT = "\n".join(
    ENVIRONMENT_PREAMBLE
    + [
        "- path=`envs/a.json`",
        "  description=`Arithmetic \u00e9`",
        "  tags=`t1, t2`",
        "  representative_input=`What is 2+2?`",
        "  evaluator_shape=`exact` evaluators=`checks sum; checks format`",
        "",
        "Learning-env guidance:",
        "- g1",
        "- 3",
        "",
        "Replay/log notes:",
        "- n1",
    ]
)

STRUCTURE = s.StructureAnalysisSchema(summary="chat agent", agent_core_paths=["agent.py"])
FAILURE = s.FailureAnalysisSchema(
    diagnosed_issue_summary="wrong sums",
    mechanism_class="reasoning",
    grounded_external_notes=["  ", "API returns ints"],
)
PLAN = s.ExploreCandidatePlanSchema(
    name="sum tool",
    change_scope="local_logic",
    plan_summary="add an arithmetic tool \u201cadd\u201d",
    targeted_environment_paths=["envs/a.json"],
    deferred_environment_paths=["envs/b.json"],
    requires_simulator_updates=True,
)
DIAGNOSIS = s.ExploreDiagnosisSchema(
    diagnosed_issue_summary="sums are wrong \u00e9",
    intended_capability_or_user_expectation="correct arithmetic",
    grounded_external_notes=["tool calls are cheap"],
    chosen_plan=PLAN,
    anti_overfitting_rationale="any arithmetic",
)


def workspace_summary(counts):
    return "\n".join([
        "Workspace summary:",
        MIRROR_LINE,
        "- captured_file_count: %d" % counts[0],
        "- skipped_file_count: %d" % counts[1],
        "- captured_total_bytes: %d" % counts[2],
    ])


# ---- structure-analysis prompt ----------------------------------------------------------------------------


def expected_structure_prompt(counts, skipped, sim_hint):
    return (
        "\n".join(STRUCTURE_INSTRUCTIONS)
        + "\n\n"
        + c._inconsistency_output_policy()
        + "\n\n"
        + SCHEMA_LINE
        + "\n"
        + template(STRUCTURE_TEMPLATE)
        + "\n\n"
        + workspace_summary(counts)
        + "\n\nSkipped files:\n"
        + skipped
        + "\n\nGrounding files:\n"
        + c._structure_analysis_workspace_hint()
        + "\n\nSimulator source visibility:\n"
        + sim_hint
    )


NO_SOURCES_HINT = (
    "- This mirrored workspace does not include simulator source files; rely on "
    "`.kesmo_optimizer/grounding/` artifacts for simulator context."
)


def test_structure_prompt_whole_text():
    data = explore_input()
    prompt = c._build_explore_structure_analysis_prompt(data)
    assert c._simulator_source_workspace_hint(data.code_snapshot) == NO_SOURCES_HINT  # check.sh alone
    assert prompt == expected_structure_prompt((12, 3, 4096), "excluded_path=1, file_too_large=2", NO_SOURCES_HINT)
    assert prompt.startswith("You are analyzing the runtime structure of an agent codebase for an optimizer.\n")
    assert "the run evidence" not in prompt and "envs/a.json" not in prompt
    # Inconsistency policy, then exactly two empty lines before the schema line.
    assert c._inconsistency_output_policy().rstrip("\n") + "\n\n\n" + SCHEMA_LINE in prompt


def test_structure_prompt_empty_snapshot_and_stored_counts():
    empty = s.ExploreInputSchema(code_snapshot=snapshot(), runs=[])
    assert c._build_explore_structure_analysis_prompt(data=empty) == expected_structure_prompt(
        (0, 0, 0), "None", NO_SOURCES_HINT
    )
    # Counts come from the summary as stored, even when they disagree with the lists.
    odd = s.ExploreInputSchema(code_snapshot=snapshot(paths=["a.py"], counts=(7, 9, 1)), runs=[])
    assert "- captured_file_count: 7\n- skipped_file_count: 9\n- captured_total_bytes: 1\n\nSkipped files:\nNone\n" in (
        c._build_explore_structure_analysis_prompt(odd)
    )


def test_structure_prompt_simulator_sources_switch_the_hint():
    data = explore_input(code_snapshot=snapshot(paths=[".kesmo/simulator/src/sim.py"], counts=(1, 0, 1)))
    hint = c._simulator_source_workspace_hint(data.code_snapshot)
    assert hint != NO_SOURCES_HINT
    prompt = c._build_explore_structure_analysis_prompt(data)
    assert prompt == expected_structure_prompt((1, 0, 1), "None", hint)
    assert prompt.endswith("\n\nSimulator source visibility:\n" + hint)


def test_structure_prompt_ignores_runs_memory_scope_grounding_environments():
    a = explore_input()
    b = explore_input(
        runs=[],
        optimizer_scope=s.OptimizerScopeSchema(),
        simulator_grounding=s.SimulatorGroundingSchema(),
        active_environment_summaries=[],
        active_environment_documents=[],
    )
    assert c._build_explore_structure_analysis_prompt(a) == c._build_explore_structure_analysis_prompt(b)


@pytest.mark.parametrize(
    "call",
    [
        lambda f, d: f(),
        lambda f, d: f(d, d),
        lambda f, d: f(snapshot=d),
    ],
)
def test_prompt_builders_refuse_other_arguments(call):
    data = explore_input()
    with pytest.raises(TypeError):
        call(c._build_explore_structure_analysis_prompt, data)
    with pytest.raises(TypeError):
        c._build_failure_analysis_prompt(data)
    with pytest.raises(TypeError):
        c._build_explore_diagnosis_prompt(data, STRUCTURE)
    with pytest.raises(TypeError):
        c._build_explore_implementation_prompt(data, DIAGNOSIS, STRUCTURE, failure=FAILURE)


# ---- environment intent -----------------------------------------------------------------------------------


def intent(grounding_=None, summaries=(), documents=()):
    return c._serialize_environment_intent(
        simulator_grounding=grounding_,
        active_environment_summaries=list(summaries),
        active_environment_documents=list(documents),
    )


def entry(path="", description="", tags="(none)", rep="", shape="", evaluators="(none)"):
    return [
        "- path=`%s`" % path,
        "  description=`%s`" % description,
        "  tags=`%s`" % tags,
        "  representative_input=`%s`" % rep,
        "  evaluator_shape=`%s` evaluators=`%s`" % (shape, evaluators),
    ]


def test_environment_intent_empty():
    expected = "\n".join(ENVIRONMENT_PREAMBLE + ["- None"])
    assert intent() == expected
    assert intent(s.SimulatorGroundingSchema()) == expected
    assert intent(grounding({"learning_env_guidance": None, "log_notes": []})) == expected
    not_a_map = grounding({})
    not_a_map.learning_env_context.contents = ["not", "a", "map"]  # assignment is not validated
    assert intent(not_a_map) == expected
    assert c._serialize_environment_intent(
        simulator_grounding=None, active_environment_summaries=None, active_environment_documents=[]
    ) == expected


def test_environment_intent_fixture():
    data = explore_input()
    assert (
        c._serialize_environment_intent(
            simulator_grounding=data.simulator_grounding,
            active_environment_summaries=data.active_environment_summaries,
            active_environment_documents=data.active_environment_documents,
        )
        == FIXTURE_INTENT
    )


def test_environment_intent_document_index():
    summaries = [env_summary("a"), env_summary("b"), env_summary("c"), env_summary("")]
    documents = [
        env_doc("a", {"description": "first"}),
        env_doc("a", {"description": "second"}),  # a later document replaces an earlier one
        env_doc("b", {"description": "kept"}),
        env_doc("", {"description": "never matched"}),
        env_doc("c", {}),  # enters, without a description
    ]
    later_non_map = s.ActiveEnvironmentDocumentSchema(environment_path="b")
    later_non_map.contents = ["not", "a", "map"]  # assignment is not validated
    documents.append(later_non_map)
    assert intent(summaries=summaries, documents=documents) == "\n".join(
        ENVIRONMENT_PREAMBLE
        + entry("a", "second")
        + entry("b", "kept")
        + entry("c", "")
        + entry("", "")
    )


def test_environment_intent_fields_and_caps():
    summary = env_summary(
        "p`q",
        tags=["x", "y"],
        input_summary="i" * 221,
        evaluator_shape="s" * 300,  # not capped
        evaluator_descriptions=["one", "two"],
    )
    documents = [env_doc("p`q", {"description": "d" * 221})]
    assert intent(summaries=[summary], documents=documents) == "\n".join(
        ENVIRONMENT_PREAMBLE
        + [
            "- path=`p`q`",
            "  description=`" + "d" * 220,
            "... [truncated 1 chars]`",
            "  tags=`x, y`",
            "  representative_input=`" + "i" * 220,
            "... [truncated 1 chars]`",
            "  evaluator_shape=`" + "s" * 300 + "` evaluators=`one; two`",
        ]
    )
    exact = env_summary("p", input_summary="i" * 220, tags=[""], evaluator_descriptions=[])
    assert intent(summaries=[exact]) == "\n".join(ENVIRONMENT_PREAMBLE + entry("p", rep="i" * 220))


def test_environment_intent_guidance_and_log_notes():
    guidance = ["g%d" % i for i in range(1, 9)]
    out = intent(grounding({"learning_env_guidance": guidance}), [env_summary("a")])
    assert out == "\n".join(
        ENVIRONMENT_PREAMBLE + entry("a") + ["", "Learning-env guidance:"] + ["- g%d" % i for i in range(1, 7)]
    )
    notes = ["n" * 221, 3, None, "n4", "n5"]
    out = intent(grounding({"log_notes": notes}))
    assert out == "\n".join(
        ENVIRONMENT_PREAMBLE
        + ["- None", "", "Replay/log notes:", "- " + "n" * 220, "... [truncated 1 chars]", "- 3", "- None", "- n4"]
    )
    both = intent(grounding({"learning_env_guidance": [3], "log_notes": ["x"]}))
    assert both.endswith("- None\n\nLearning-env guidance:\n- 3\n\nReplay/log notes:\n- x")


def test_environment_intent_non_text_description_and_single_guidance_value():
    # Not fixed by the contract: a null description reads as none, other values show their text form; a
    # guidance or log-notes value that is not a list is one item.
    documents = [env_doc("a", {"description": None}), env_doc("b", {"description": 5})]
    out = intent(grounding({"learning_env_guidance": "one item"}), [env_summary("a"), env_summary("b")], documents)
    assert out == "\n".join(
        ENVIRONMENT_PREAMBLE + entry("a") + entry("b", "5") + ["", "Learning-env guidance:", "- one item"]
    )


def test_environment_intent_arguments():
    with pytest.raises(TypeError):
        c._serialize_environment_intent(None, [], [])  # keyword-only
    with pytest.raises(TypeError):
        c._serialize_environment_intent(simulator_grounding=None, active_environment_summaries=[])
    with pytest.raises(TypeError):  # the documents must be iterable
        c._serialize_environment_intent(
            simulator_grounding=None, active_environment_summaries=[], active_environment_documents=None
        )
    with pytest.raises(TypeError):  # tags are joined as texts
        bad = env_summary("a")
        bad.tags = [1]
        intent(summaries=[bad])


# ---- failure-analysis prompt ------------------------------------------------------------------------------


def expected_failure_prompt(data, structure_text, memory_text, intent_text, runs_text):
    return (
        "\n".join(FAILURE_INSTRUCTIONS)
        + "\n\n"
        + c._inconsistency_output_policy()
        + "\n\n"
        + SCHEMA_LINE
        + "\n"
        + template(FAILURE_TEMPLATE)
        + "\n\nPrecomputed structure analysis:\n"
        + structure_text
        + "\n\nExisting memory context:\n"
        + memory_text
        + "\n\nEnvironment intent:\n"
        + intent_text
        + "\n\nRun evidence:\n"
        + runs_text
    )


def test_failure_prompt_whole_text():
    data = explore_input()
    prompt = c._build_failure_analysis_prompt(data, STRUCTURE)
    assert prompt == expected_failure_prompt(
        data, c._serialize_structure_analysis(STRUCTURE), "None", FIXTURE_INTENT, c._serialize_runs(RUNS)
    )
    assert "\u201cmechanism-level fix\u201d into \u201cproduct-valid fix\u201d" in prompt
    assert '  "inconsistency": "<prompt/context/tmp-dir/tooling issue noticed while solving, or empty>"\n}\n\n' \
        "Precomputed structure analysis:\n<structure_analysis>" in prompt
    assert prompt == prompt.strip() and prompt.startswith("You are analyzing optimizer run evidence")


def test_failure_prompt_empty_sections_and_ignored_fields():
    data = explore_input(runs=[], simulator_grounding=s.SimulatorGroundingSchema(),
                         active_environment_summaries=[], active_environment_documents=[])
    prompt = c._build_failure_analysis_prompt(data=data, structure_analysis=None)
    assert prompt == expected_failure_prompt(
        data, "None", "None", "\n".join(ENVIRONMENT_PREAMBLE + ["- None"]), "<runs />"
    )
    empty_fields = c._build_failure_analysis_prompt(data, s.StructureAnalysisSchema())
    assert "Precomputed structure analysis:\n<structure_analysis>\n<summary></summary>\n" in empty_fields
    other = explore_input(code_snapshot=snapshot(), optimizer_scope=s.OptimizerScopeSchema())
    assert c._build_failure_analysis_prompt(other, STRUCTURE) == c._build_failure_analysis_prompt(
        explore_input(), STRUCTURE
    )


# ---- diagnosis prompt -------------------------------------------------------------------------------------

POLICIES = [
    "_environment_interpretation_policy",
    "_product_boundary_policy",
    "_capability_authenticity_policy",
    "_shortcut_and_rebranding_policy",
    "_memory_consumption_policy",
    "_path_and_scope_policy",
    "_skipped_file_uncertainty_policy",
    "_simulator_compatibility_policy",
    "_source_priority_policy",
    "_inconsistency_output_policy",
]


def expected_diagnosis_prompt(data, structure, failure, skipped, intent_text, notes, runs_text):
    return (
        "\n".join(PLANNING_INSTRUCTIONS)
        + "\n\n"
        + "\n\n".join(getattr(c, name)() for name in POLICIES)
        + "\n\n"
        + SCHEMA_LINE
        + "\n"
        + template(DIAGNOSIS_TEMPLATE)
        + "\n\n"
        + "\n".join(NULL_PLAN_RULES)
        + "\n\n"
        + workspace_summary((12, 3, 4096))
        + "\n\nSkipped files:\n"
        + skipped
        + "\n\nGrounding files:\n"
        + c._grounding_workspace_hint()
        + "\n\nEnvironment intent:\n"
        + intent_text
        + "\n\nDetailed run artifacts:\n"
        + c._run_artifact_hint(before_after=False)
        + "\n\nPrecomputed structure analysis:\n"
        + c._serialize_structure_analysis(structure)
        + "\n\nPrecomputed failure analysis:\n"
        + c._serialize_failure_analysis(failure)
        + "\n\nExternally grounded notes from failure analysis:\n"
        + notes
        + "\n\nExisting memory context:\n"
        + c._serialize_memory_context(data.memory_context)
        + "\n\n"
        + c._serialize_optimizer_scope(data.optimizer_scope)
        + "\n\nRun evidence:\n"
        + runs_text
    )


def test_diagnosis_prompt_whole_text():
    data = explore_input()
    prompt = c._build_explore_diagnosis_prompt(data, STRUCTURE, FAILURE)
    assert prompt == expected_diagnosis_prompt(
        data, STRUCTURE, FAILURE, "excluded_path=1, file_too_large=2", FIXTURE_INTENT, "- API returns ints",
        c._serialize_runs(RUNS),
    )
    assert "\u201canchor batch already good\u201d" in prompt
    assert prompt.startswith("You are diagnosing how to improve an agent codebase based on optimizer run evidence.")
    assert "Existing memory context:\nNone\n\nOptimizer scope:\n" in prompt
    assert "`.kesmo_optimizer/runs_before.md`" not in prompt


def test_diagnosis_prompt_empty_sections():
    data = explore_input(runs=[], code_snapshot=snapshot(counts=(12, 3, 4096)))
    failure = s.FailureAnalysisSchema(grounded_external_notes=[" ", ""])
    prompt = c._build_explore_diagnosis_prompt(data=data, structure_analysis=None, failure_analysis=failure)
    assert prompt == expected_diagnosis_prompt(data, None, failure, "None", FIXTURE_INTENT, "None", "<runs />")
    bad_notes = s.FailureAnalysisSchema()
    bad_notes.grounded_external_notes = [1]  # assignment is not validated; the notes serializer refuses it
    with pytest.raises(AttributeError):
        c._build_explore_diagnosis_prompt(data, STRUCTURE, bad_notes)


# ---- implementation prompt --------------------------------------------------------------------------------


def expected_implementation_prompt(data, diagnosis, structure, failure, guidance, summary, plan_text, rationale,
                                   capability):
    return (
        "\n".join(TASK_LIST)
        + guidance
        + "\n"
        + "\n".join(WORKFLOW)
        + "\n\n"
        + c._implementation_verification_principles()
        + "\n\n"
        + c._skipped_file_uncertainty_policy()
        + "\n\nDiagnosis summary:\n"
        + summary
        + "\n\nChosen plan:\n"
        + plan_text
        + "\n\nAnti-overfitting rationale:\n"
        + rationale
        + "\n\nGrounded external notes from failure analysis:\n"
        + c._serialize_grounded_external_notes(failure.grounded_external_notes)
        + "\n\nGrounded external notes from diagnosis:\n"
        + c._serialize_grounded_external_notes(diagnosis.grounded_external_notes)
        + "\n\n"
        + c._serialize_batch_targeting_context(runs=data.runs, chosen_plan=diagnosis.chosen_plan)
        + "\n\nIntended capability or user expectation:\n"
        + capability
        + "\n\nGrounding files:\n"
        + c._grounding_workspace_hint()
        + "\n\nDetailed run artifacts:\n"
        + c._run_artifact_hint()
        + "\n\nPrecomputed structure analysis:\n"
        + c._serialize_structure_analysis(structure)
        + "\n\nExisting memory context:\n"
        + c._serialize_memory_context(data.memory_context)
        + "\n\n"
        + c._serialize_optimizer_scope(data.optimizer_scope)
        + "\n\nRun evidence:\n"
        + c._serialize_runs(data.runs)
    )


def test_implementation_prompt_whole_text():
    data = explore_input()
    prompt = c._build_explore_implementation_prompt(data, DIAGNOSIS, STRUCTURE, FAILURE)
    plan_text = json.dumps(PLAN.model_dump(), indent=2)
    assert prompt == expected_implementation_prompt(
        data, DIAGNOSIS, STRUCTURE, FAILURE, GROUNDING_GUIDANCE, "sums are wrong \u00e9", plan_text,
        "any arithmetic", "correct arithmetic",
    )
    assert '"plan_summary": "add an arithmetic tool \\u201cadd\\u201d"' in prompt
    assert '"requires_simulator_updates": true,' in prompt and '"simulator_target_areas": [],' in prompt
    assert prompt.startswith("You are implementing a pre-approved optimizer plan for an agent codebase.\n")
    assert "\n- " + GROUNDING_GUIDANCE + "\n- trace the actual exercised path" in prompt
    # The runs appear inside the batch targeting block and again in full.
    assert prompt.count("<tag>r1</tag>") == 2 and prompt.count("<tag>r2</tag>") == 2


def test_implementation_prompt_simulator_sources_and_empty_texts():
    data = explore_input(code_snapshot=snapshot(paths=[".kesmo/simulator/src/a.py"], counts=(1, 0, 1)))
    diagnosis = s.ExploreDiagnosisSchema(chosen_plan=None)
    failure = s.FailureAnalysisSchema()
    prompt = c._build_explore_implementation_prompt(
        data=data, diagnosis=diagnosis, structure_analysis=None, failure_analysis=failure
    )
    assert prompt == expected_implementation_prompt(
        data, diagnosis, None, failure, SIM_SOURCE_GUIDANCE, "", "None", "", ""
    )
    assert "Diagnosis summary:\n\n\nChosen plan:\nNone\n\nAnti-overfitting rationale:\n\n\nGrounded" in prompt
    assert "Intended capability or user expectation:\n\n\nGrounding files:" in prompt


def test_implementation_prompt_caps_diagnosis_texts():
    data = explore_input()
    long = DIAGNOSIS.model_copy(update={"diagnosed_issue_summary": "\u00e9" * 4001,
                                        "intended_capability_or_user_expectation": "c" * 4000})
    prompt = c._build_explore_implementation_prompt(data, long, STRUCTURE, FAILURE)
    assert "Diagnosis summary:\n" + "\u00e9" * 4000 + "\n... [truncated 1 chars]\n\nChosen plan:\n{" in prompt
    assert "Intended capability or user expectation:\n" + "c" * 4000 + "\n\nGrounding files:" in prompt


# ---- approved plan ----------------------------------------------------------------------------------------

DEFAULT_PLAN_JSON = """{
  "name": "",
  "change_scope": "prompt_or_config",
  "plan_summary": "",
  "rationale": "",
  "targeted_environment_paths": [],
  "deferred_environment_paths": [],
  "target_selection_rationale": "",
  "defer_rationale": "",
  "affected_files_or_areas": [],
  "requires_simulator_updates": false,
  "simulator_update_rationale": "",
  "simulator_target_areas": [],
  "simulator_contract_change_kind": "none",
  "simulator_backward_compatibility_notes": ""
}"""


def review_input(**kw):
    return s.ReviewAnchorInputSchema(
        original_code_snapshot=snapshot(), new_code_snapshot=kw.pop("new_code_snapshot", snapshot()),
        runs_before=[], runs_after=[], **kw
    )


def approved(summary, plan, rationale):
    return "Diagnosis summary:\n%s\n\nChosen plan:\n%s\n\nAnti-overfitting rationale:\n%s" % (summary, plan, rationale)


def test_approved_plan():
    assert c._serialize_approved_plan(review_input()) == approved("None", "None", "None")
    assert c._serialize_approved_plan(
        review_input(diagnosis_summary="   ", chosen_plan=s.ExploreCandidatePlanSchema(),
                     anti_overfitting_rationale="line 1\nline `2`")
    ) == approved("   ", DEFAULT_PLAN_JSON, "line 1\nline `2`")
    plan = s.ExploreCandidatePlanSchema(name="caf\u00e9 \u201cx\u201d \U0001f600", affected_files_or_areas=["a", "b"])
    text = c._serialize_approved_plan(review_input(diagnosis_summary="s" * 4001, chosen_plan=plan))
    assert text == approved("s" * 4000 + "\n... [truncated 1 chars]", json.dumps(plan.model_dump(), indent=2), "None")
    assert '"name": "caf\\u00e9 \\u201cx\\u201d \\ud83d\\ude00",' in text
    assert '"affected_files_or_areas": [\n    "a",\n    "b"\n  ],' in text
    regression = s.ReviewRegressionInputSchema(
        original_code_snapshot=snapshot(), new_code_snapshot=snapshot(), diagnosis_summary="d" * 4000
    )
    assert c._serialize_approved_plan(regression) == approved("d" * 4000, "None", "None")


# ---- code-diff summary ------------------------------------------------------------------------------------


def diff_summary(paths, statuses):
    return c._serialize_code_diff_summary(review_input(new_code_snapshot=snapshot(paths=paths, statuses=statuses)))


def test_code_diff_summary_empty_and_unchanged():
    assert diff_summary([], {}) == "unchanged_file_count: 0\nchanged_file_count: 0\nNo changed files."
    assert diff_summary(["a", "b"], {}) == "unchanged_file_count: 2\nchanged_file_count: 0\nNo changed files."


def test_code_diff_summary_order_and_statuses():
    statuses = {"b.py": "updated", "a/b.py": "deleted", "a-b.py": "created", "A.py": "updated", "z.py": "unchanged"}
    assert diff_summary(["b.py", "z.py", "a/b.py", "a-b.py", "A.py"], statuses) == "\n".join([
        "unchanged_file_count: 1",
        "changed_file_count: 4",
        "path: A.py",
        "status: updated",
        "",
        "path: a-b.py",
        "status: created",
        "",
        "path: a/b.py",
        "status: deleted",
        "",
        "path: b.py",
        "status: updated",
    ])


def changed_entries(paths):
    return "\n\n".join("path: %s\nstatus: created" % p for p in paths)


@pytest.mark.parametrize("count", [500, 501, 502])
def test_code_diff_summary_cap(count):
    paths = ["f%04d" % i for i in range(count)]
    text = diff_summary(list(reversed(paths)) + ["same"], {p: "created" for p in paths})
    expected = "unchanged_file_count: 1\nchanged_file_count: %d\n" % count + changed_entries(paths[:500])
    if count > 500:
        expected += "\n\n... and %d more changed files" % (count - 500)
    assert text == expected


def test_code_diff_summary_reads_the_cap_at_call_time(monkeypatch):
    monkeypatch.setattr(c, "_MAX_FILE_LIST_ENTRIES", 1)
    assert diff_summary(["b", "a"], {"a": "updated", "b": "updated"}) == (
        "unchanged_file_count: 0\nchanged_file_count: 2\npath: a\nstatus: updated\n\n... and 1 more changed files"
    )


# ---- module namespace -------------------------------------------------------------------------------------


def test_creation_order():
    names = list(vars(c))
    order = [
        "_inconsistency_output_policy",
        "_build_failure_analysis_prompt",
        "_serialize_approved_plan",
        "_serialize_environment_intent",
        "_build_explore_structure_analysis_prompt",
        "_build_explore_diagnosis_prompt",
        "_build_explore_implementation_prompt",
        "materialize_failure_analysis_artifacts",
        "_serialize_code_diff_summary",
    ]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
