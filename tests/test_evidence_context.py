"""Optimizer scope, batch targeting, skipped files, memory context and analysis blocks."""
from types import SimpleNamespace as NS

import pytest

from kesmo_agent_backend.optimizer import components as c
from kesmo_agent_backend.optimizer import schemas as s


def run_block(index, tag, path):
    """The eleven-line block of a run record that holds only a tag and an environment path."""
    return "\n".join([
        '<run index="%d">' % index,
        "<tag>%s</tag>" % tag,
        "<score>None</score>",
        "<learning_environment_path>%s</learning_environment_path>" % path,
        "<symptom_summary>empty_output</symptom_summary>",
        "<simulation_input>None</simulation_input>",
        "<final_agent_output>None</final_agent_output>",
        "<failure>None</failure>",
        "<evaluator_outcomes>None</evaluator_outcomes>",
        "<component_trace_summary>None</component_trace_summary>",
        "</run>",
    ])


DEFAULT_SCOPE = """Optimizer scope:
- allowed_change_scope=`(empty)`
- keep_models_fixed=`True`
- allowed_model_candidates=`(none)`
- allow_api_key_backed_tools=`False`
- inferred_model_providers=`(none)`
- summary=`(empty)`"""


@pytest.mark.parametrize("scope", [None, {"allowed_change_scope": "ignored"}, NS(), s.OptimizerScopeSchema()])
def test_optimizer_scope_defaults(scope):
    assert c._serialize_optimizer_scope(scope) == DEFAULT_SCOPE


def test_optimizer_scope_values():
    scope = s.OptimizerScopeSchema(
        allowed_change_scope="a" * 250,
        keep_models_fixed=False,
        allowed_model_candidates=["gpt-a", "gpt-b"],
        allow_api_key_backed_tools=True,
        inferred_model_providers=[""],
        summary="   ",
    )
    assert c._serialize_optimizer_scope(scope=scope) == (
        "Optimizer scope:\n"
        "- allowed_change_scope=`" + "a" * 200 + "\n... [truncated 50 chars]`\n"
        "- keep_models_fixed=`False`\n"
        "- allowed_model_candidates=`gpt-a, gpt-b`\n"
        "- allow_api_key_backed_tools=`True`\n"
        "- inferred_model_providers=`(none)`\n"
        "- summary=`   `"
    )
    with pytest.raises(TypeError):
        c._serialize_optimizer_scope(NS(allowed_model_candidates=[1]))


def test_batch_targeting_groups():
    plan = s.ExploreCandidatePlanSchema(
        targeted_environment_paths=["", "envs/a", "envs/c"],
        deferred_environment_paths=["envs/c"],
        target_selection_rationale="r",
    )
    a = {"tag": "A", "learning_environment_path": "envs/a"}
    b = {"tag": "B", "learning_environment_path": "envs/a "}
    cc = {"tag": "C", "learning_environment_path": "envs/c"}
    d = {"tag": "D", "learning_environment_path": None}
    text = c._serialize_batch_targeting_context(runs=[a, b, cc, d], chosen_plan=plan)
    assert text == "\n".join([
        "Batch targeting context:",
        "- targeted_environment_paths=`, envs/a, envs/c`",
        "- deferred_environment_paths=`envs/c`",
        "- target_selection_rationale=`r`",
        "- defer_rationale=`(empty)`",
        "- targeted_run_count=`2`",
        "- deferred_run_count=`0`",
        "- unclassified_run_count=`2`",
        "",
        "Targeted runs:",
        run_block(1, "A", "envs/a") + "\n\n" + run_block(2, "C", "envs/c"),
        "",
        "Unclassified runs:",
        run_block(1, "B", "envs/a ") + "\n\n" + run_block(2, "D", "None"),
    ])
    targeted, deferred, unclassified = c._partition_runs_by_paths(
        [a, b, cc, d], targeted_paths=["envs/a"], deferred_paths=["envs/c", "envs/c"]
    )
    assert targeted == [a] and targeted[0] is a
    assert deferred == [cc] and unclassified == [b, d]


@pytest.mark.parametrize("plan", [None, {"targeted_environment_paths": ["x"]}])
def test_batch_targeting_without_plan(plan):
    runs = [{"tag": "t%d" % i} for i in (1, 2, 3)]
    assert c._serialize_batch_targeting_context(runs=runs, chosen_plan=plan) == "\n".join([
        "Batch targeting context:",
        "- targeted_environment_paths=`(none)`",
        "- deferred_environment_paths=`(none)`",
        "- target_selection_rationale=`(empty)`",
        "- defer_rationale=`(empty)`",
        "- targeted_run_count=`0`",
        "- deferred_run_count=`0`",
        "- unclassified_run_count=`3`",
        "",
        "Unclassified runs:",
        "\n\n".join(run_block(i, "t%d" % i, "None") for i in (1, 2, 3)),
    ])
    assert c._serialize_batch_targeting_context(runs=[], chosen_plan=None).endswith("- unclassified_run_count=`0`")
    with pytest.raises(TypeError):
        c._serialize_batch_targeting_context([], None)  # keyword-only


def test_skipped_files():
    def data(skipped):
        return NS(code_snapshot=NS(skipped_files=skipped))

    too_large = s.SkippedFileEntry(path="big.bin", reason="file_too_large")
    excluded = s.SkippedFileEntry(path="x/.env", reason=s.SkippedFileReason.EXCLUDED_PATH)
    assert c._serialize_skipped_files(data([])) == "None"
    assert c._serialize_skipped_files(data(None)) == "None"
    assert c._serialize_skipped_files(data([too_large])) == "file_too_large=1"
    assert c._serialize_skipped_files(data([excluded, too_large, too_large, NS()])) == (
        "excluded_path=1, file_too_large=2, unknown=1"
    )
    assert c._serialize_skipped_files(data([NS(reason="zeta"), NS(reason=None), NS(reason="")])) == (
        "=1, None=1, zeta=1"
    )
    snapshot = s.CodeSnapshot(root_path="/r", skipped_files=[too_large])
    assert c._serialize_skipped_files(NS(code_snapshot=snapshot)) == "file_too_large=1"
    with pytest.raises(AttributeError):
        c._serialize_skipped_files(NS())


def memory_context():
    bullet = s.MemoryStructuredBulletSchema(text="Prefer the cached client", relative_recency_rank=1)
    return s.MemoryContextSchema(
        agent=s.MemoryDocumentSchema(
            scope="agent",
            path="memory/agent.md",
            managed_sections=[s.MemoryStructuredSectionSchema(header="Guidance", bullets=[bullet])],
            latest_guidance_bullets=["first", "second"],
        ),
        tags=[
            s.MemoryDocumentSchema(
                scope="tag",
                id="billing",
                path="memory/tags/billing.md",
                latest_guidance_bullets=["don't guess"],
                latest_evidence_bullets=["a\nb"],
            ),
            s.MemoryDocumentSchema(scope="tag", path="memory/tags/x.md"),
        ],
        tag_records=[
            s.TagRecordSchema(name="billing", description="Refund\nflows"),
            s.TagRecordSchema(name="x"),
        ],
    )


EXPECTED_MEMORY = """<agent_memory>
<path>memory/agent.md</path>
<latest_guidance_bullets>['first', 'second']</latest_guidance_bullets>
<latest_evidence_bullets>[]</latest_evidence_bullets>
<managed_sections>[{'header': 'Guidance', 'bullets': [{'text': 'Prefer the cached client', \
'relative_recency_rank': 1}]}]</managed_sections>
</agent_memory>

<tag_memories>
<tag_memory>
<id>billing</id>
<path>memory/tags/billing.md</path>
<latest_guidance_bullets>["don't guess"]</latest_guidance_bullets>
<latest_evidence_bullets>['a\\nb']</latest_evidence_bullets>
<managed_sections>[]</managed_sections>
</tag_memory>
<tag_memory>
<id>None</id>
<path>memory/tags/x.md</path>
<latest_guidance_bullets>[]</latest_guidance_bullets>
<latest_evidence_bullets>[]</latest_evidence_bullets>
<managed_sections>[]</managed_sections>
</tag_memory>
</tag_memories>

<tag_records>
<tag_record>
<name>billing</name>
<description>Refund
flows</description>
</tag_record>
<tag_record>
<name>x</name>
<description></description>
</tag_record>
</tag_records>"""


def test_memory_context_with_tags():
    assert c._serialize_memory_context(memory_context()) == EXPECTED_MEMORY


def test_memory_context_edges():
    assert c._serialize_memory_context(None) == "None"
    assert c._serialize_memory_context(s.MemoryContextSchema()) == "None"
    assert c._serialize_memory_context({"agent": {"path": "p"}}) == "None"
    records_only = NS(agent=None, tags=(NS(id="t", path="p"),), tag_records=[NS(name="n")])
    assert c._serialize_memory_context(records_only) == (
        "<tag_records>\n<tag_record>\n<name>n</name>\n<description></description>\n</tag_record>\n</tag_records>"
    )
    map_tag = NS(tags=[{"id": "t", "path": "p"}])
    assert c._serialize_memory_context(map_tag) == (
        "<tag_memories>\n<tag_memory>\n<id>None</id>\n<path>None</path>\n"
        "<latest_guidance_bullets>[]</latest_guidance_bullets>\n<latest_evidence_bullets>[]</latest_evidence_bullets>\n"
        "<managed_sections>[]</managed_sections>\n</tag_memory>\n</tag_memories>"
    )
    long_doc = NS(agent=NS(path="p", latest_guidance_bullets=["x" * 5000]))
    line = c._serialize_memory_context(long_doc).split("\n")[2:4]
    assert line == ["<latest_guidance_bullets>['" + "x" * 3998, "... [truncated 1004 chars]</latest_guidance_bullets>"]


def test_managed_section_digest():
    sections = [
        NS(header="h%d" % i, bullets=[NS(text="b%d" % j, relative_recency_rank=j + 1) for j in range(6)])
        for i in range(5)
    ]
    digest = c._serialize_memory_managed_sections(sections)
    assert [d["header"] for d in digest] == ["h0", "h1", "h2", "h3"]
    assert digest[0]["bullets"] == [{"text": "b%d" % j, "relative_recency_rank": j + 1} for j in range(4)]
    assert c._serialize_memory_managed_sections(None) == []
    assert c._serialize_memory_managed_sections((NS(),)) == []
    assert c._serialize_memory_managed_sections([NS(bullets=(NS(),))]) == [
        {"header": "", "bullets": [{"text": "", "relative_recency_rank": None}]}
    ]
    with pytest.raises(TypeError):
        c._serialize_memory_managed_sections([NS(bullets=None)])


EMPTY_STRUCTURE = """<structure_analysis>
<summary></summary>
<agent_identity></agent_identity>
<active_runtime_path></active_runtime_path>
<active_path_basis>[]</active_path_basis>
<in_path_files_or_areas>[]</in_path_files_or_areas>
<agent_core_paths>[]</agent_core_paths>
<runtime_boundary_paths>[]</runtime_boundary_paths>
<capability_bypass_risks>[]</capability_bypass_risks>
<allowed_solution_classes>[]</allowed_solution_classes>
<disallowed_solution_classes>[]</disallowed_solution_classes>
</structure_analysis>"""


def test_structure_analysis_block():
    assert c._serialize_structure_analysis(None) == "None"
    assert c._serialize_structure_analysis(s.StructureAnalysisSchema()) == EMPTY_STRUCTURE
    assert c._serialize_structure_analysis({"summary": "ignored"}) == EMPTY_STRUCTURE
    analysis = s.StructureAnalysisSchema(
        summary="s" * 5000, active_path_basis=["a", "it's"], inconsistency="not shown"
    )
    lines = c._serialize_structure_analysis(analysis).split("\n")
    assert len(lines) == 13
    assert lines[1] == "<summary>" + "s" * 4000
    assert lines[2] == "... [truncated 1000 chars]</summary>"
    assert lines[5] == "<active_path_basis>['a', \"it's\"]</active_path_basis>"


def test_failure_analysis_block():
    analysis = s.FailureAnalysisSchema(
        diagnosed_issue_summary="Refund <b>total</b>\nwrong",
        mechanism_class="prompt",
        evidence_highlights=["x\ny"],
        primary_warning="not shown",
        inconsistency="not shown",
    )
    assert c._serialize_failure_analysis(analysis) == (
        "<failure_analysis>\n"
        "<diagnosed_issue_summary>Refund <b>total</b>\nwrong</diagnosed_issue_summary>\n"
        "<mechanism_class>prompt</mechanism_class>\n"
        "<evidence_highlights>['x\\ny']</evidence_highlights>\n"
        "<recommended_constraints>[]</recommended_constraints>\n"
        "<grounded_external_notes>[]</grounded_external_notes>\n"
        "</failure_analysis>"
    )
    assert c._serialize_failure_analysis(None) == "None"


@pytest.mark.parametrize(
    "notes, expected",
    [
        (None, "None"),
        ([], "None"),
        (["", " \t", "\u3000"], "None"),
        (["a", "   ", "", "b"], "- a\n- b"),
        ([" padded "], "-  padded "),
        (["n" * 300], "- " + "n" * 240 + "\n... [truncated 60 chars]"),
        (["\U0001F600" * 240], "- " + "\U0001F600" * 240),
    ],
)
def test_grounded_notes(notes, expected):
    assert c._serialize_grounded_external_notes(notes) == expected
