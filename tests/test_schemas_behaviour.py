import copy
import json
import pickle

import pydantic
import pytest

from kesmo_agent_backend.optimizer import schemas as s


def entry(path, **kw):
    return {"path": path, "content": "text", "size_bytes": 4, "content_hash": "h", **kw}


def skipped(path, reason="excluded_path"):
    return {"path": path, "reason": reason}


def snapshot(**kw):
    return s.CodeSnapshot(root_path="/repo", **kw)


# ---- status-filling validators ----------------------------------------------------------------------------

STATUS_CLASSES = [
    (s.MemoryCompactionOutputSchema, "compacted", "compaction_failed"),
    (s.RegressionTargetSelectionOutputSchema, "selected", "selection_failed"),
    (s.ReviewDecisionOutputSchema, "reviewed", "review_failed"),
    (s.ReviewAnchorOutputSchema, "reviewed", "review_failed"),
    (s.ReviewRegressionOutputSchema, "reviewed", "review_failed"),
]
STATUS_IDS = [c[0].__name__ for c in STATUS_CLASSES]


@pytest.mark.parametrize("cls,success,failure", STATUS_CLASSES, ids=STATUS_IDS)
def test_populate_status_fills_an_empty_status(cls, success, failure):
    cases = [
        ({}, success),
        ({"status": ""}, success),
        ({"failure_reason": "boom"}, failure),
        ({"failure_reason": "  "}, failure),  # blanks are a reason
        ({"status": "  "}, "  "),  # blanks are a status
        ({"status": success, "failure_reason": "boom"}, success),
        ({"status": failure, "failure_reason": ""}, failure),
        ({"status": "custom"}, "custom"),
    ]
    for kwargs, expected in cases:
        assert cls(**kwargs).status == expected, kwargs
        assert cls.model_validate_json(json.dumps(kwargs)).status == expected, kwargs
        assert cls.model_validate(kwargs).status == expected, kwargs


@pytest.mark.parametrize("cls,success,failure", STATUS_CLASSES, ids=STATUS_IDS)
def test_populate_status_runs_on_validation_only(cls, success, failure):
    record = cls(failure_reason="boom")
    record.status = ""
    assert record.status == ""
    assert record.model_copy().status == ""
    assert record.model_copy(deep=True).status == ""
    assert cls.model_validate_json(record.model_dump_json()).status == failure
    # Nested in another record, the inner class's validator runs first.
    if cls is s.ReviewAnchorOutputSchema:
        outer = s.ReviewRegressionInputSchema(
            original_code_snapshot={"root_path": "/a"}, new_code_snapshot={"root_path": "/b"},
            anchor_review={"failure_reason": "x"})
        assert outer.anchor_review.status == "review_failed"


class ReferenceOutput(pydantic.BaseModel):
    """The selection output's status fields and validator written in Python, as the host would."""

    status: str = ""
    failure_reason: str = ""

    @pydantic.model_validator(mode="after")
    def populate_status(self):
        if not self.status:
            self.status = "selection_failed" if self.failure_reason else "selected"
        return self


@pytest.mark.parametrize("kwargs", [{}, {"failure_reason": "r"}, {"status": "x"}, {"status": "", "failure_reason": ""}])
def test_populate_status_marks_fields_set_like_python(kwargs):
    ours = s.RegressionTargetSelectionOutputSchema(**kwargs)
    ref = ReferenceOutput(**kwargs)
    assert ours.model_fields_set == ref.model_fields_set
    assert ours.model_dump(exclude_unset=True) == ref.model_dump(exclude_unset=True)


def test_validators_are_methods_of_their_classes():
    snap = snapshot(files=[entry("a")])
    assert snap.validate_unique_paths() is snap
    out = s.ReviewRegressionOutputSchema(status="reviewed")
    out.status = ""
    assert out.populate_status() is out and out.status == "reviewed"
    assert s.ReviewAnchorOutputSchema.populate_status is s.ReviewDecisionOutputSchema.populate_status
    assert "populate_status" not in vars(s.ReviewAnchorOutputSchema)
    validators = {name: list(getattr(s, name).__pydantic_decorators__.model_validators)
                  for name in ("CodeSnapshot", "MemoryCompactionOutputSchema", "ReviewAnchorOutputSchema",
                               "OptimizeResultSchema", "ExploreOutputSchema")}
    assert validators == {
        "CodeSnapshot": ["validate_unique_paths"], "MemoryCompactionOutputSchema": ["populate_status"],
        "ReviewAnchorOutputSchema": ["populate_status"], "OptimizeResultSchema": [], "ExploreOutputSchema": [],
    }


def test_validator_errors_pass_through():
    class Boom:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    out = s.MemoryCompactionOutputSchema()
    out.status = Boom()
    with pytest.raises(ZeroDivisionError):
        out.populate_status()
    snap = snapshot()
    snap.files = None
    with pytest.raises(TypeError):
        snap.validate_unique_paths()


# ---- unique snapshot paths ----------------------------------------------------------------------------------

FILE_DUP = "CodeSnapshot contains duplicate file paths."
SKIP_DUP = "CodeSnapshot contains duplicate skipped file paths."


@pytest.mark.parametrize("files,skips,message", [
    (["a", "a"], [], FILE_DUP),
    ([], ["a", "a"], SKIP_DUP),
    (["a", "b", "a"], ["c", "c"], FILE_DUP),  # the file test comes first
    (["a"], ["a"], None),  # captured and skipped at once is allowed
    (["A.py", "a.py"], [], None),  # case counts
    (["./a", "a", "a/", "dir//a", "dir/a"], [], None),  # nothing is normalised
    (["x", "y", "z"], ["p", "q"], None),
    ([], [], None),
])
def test_unique_paths(files, skips, message):
    data = {"root_path": "/repo", "files": [entry(p) for p in files], "skipped_files": [skipped(p) for p in skips]}
    for build in (lambda: s.CodeSnapshot(**data), lambda: s.CodeSnapshot.model_validate_json(json.dumps(data))):
        if message is None:
            build()
            continue
        with pytest.raises(pydantic.ValidationError) as err:
            build()
        errors = err.value.errors()
        assert len(errors) == 1
        assert errors[0]["type"] == "value_error"
        assert errors[0]["msg"] == "Value error, " + message
        assert str(errors[0]["ctx"]["error"]) == message
        assert type(errors[0]["ctx"]["error"]) is ValueError


def test_duplicate_in_nested_snapshot_fails_the_input():
    bad = {"root_path": "/r", "files": [entry("a"), entry("a")]}
    with pytest.raises(pydantic.ValidationError) as err:
        s.ExploreInputSchema(code_snapshot=bad, runs=[])
    assert [(e["loc"], e["msg"]) for e in err.value.errors()] == [(("code_snapshot",), "Value error, " + FILE_DUP)]
    with pytest.raises(pydantic.ValidationError):
        s.ReviewRegressionInputSchema(original_code_snapshot={"root_path": "/r"}, new_code_snapshot=bad)


def test_duplicates_added_later_surface_only_on_validation():
    snap = snapshot(files=[entry("a")])
    snap.files.append(s.CodeFileEntry(**entry("a")))
    clone = snap.model_copy(deep=True)
    assert [f.path for f in clone.files] == ["a", "a"]
    with pytest.raises(pydantic.ValidationError, match="duplicate file paths"):
        s.CodeSnapshot.model_validate_json(snap.model_dump_json())
    with pytest.raises(pydantic.ValidationError, match="duplicate file paths"):
        s.CodeSnapshot.model_validate(snap.model_dump())


def test_unique_paths_compare_texts_like_python():
    # An equal str subclass counts as the same path; the test is the interpreter's equality.
    class P(str):
        pass

    snap = snapshot()
    snap.files = [s.CodeFileEntry(**entry("a")), s.CodeFileEntry.model_construct(path=P("a"))]
    with pytest.raises(ValueError, match="duplicate file paths"):
        snap.validate_unique_paths()


def test_empty_snapshot_and_summary_defaults():
    snap = snapshot()
    assert snap.files == [] and snap.skipped_files == []
    assert snap.capture_config == s.CodeSnapshotCaptureConfig()
    assert snap.summary.model_dump() == {"captured_file_count": 0, "skipped_file_count": 0, "captured_total_bytes": 0}
    with_files = snapshot(files=[entry("a"), entry("b")])
    assert (with_files.summary.captured_file_count, with_files.summary.captured_total_bytes) == (0, 0)
    assert with_files.summary is not snap.summary


def test_capture_config_parts_are_fresh():
    first = s.CodeSnapshotCaptureConfig()
    first.excluded_path_parts.append("mine")
    first.excluded_path_parts.remove(".venv")
    second = s.CodeSnapshotCaptureConfig()
    assert second.excluded_path_parts == [".venv", "venv", "node_modules", "dist", "build", "target",
                                          ".pytest_cache", ".mypy_cache", ".ruff_cache", ".cache", ".tox",
                                          "site-packages"]
    for bad in ({"max_file_bytes": 0}, {"max_total_bytes": 0}, {"max_total_bytes": -1}):
        with pytest.raises(pydantic.ValidationError):
            s.CodeSnapshotCaptureConfig(**bad)


def test_file_entry_status_and_skipped_entry():
    parsed = s.CodeFileEntry.model_validate_json('{"path": "a", "content": "", "size_bytes": 0, "content_hash": ""}')
    assert parsed.status is s.CodeFileStatus.UNCHANGED
    assert s.SkippedFileEntry(path="big", reason="file_too_large").size_bytes is None
    with pytest.raises(pydantic.ValidationError):
        s.CodeFileEntry(**entry("a", status="renamed"))
    with pytest.raises(pydantic.ValidationError):
        s.CodeFileEntry(**entry("a", size_bytes=-1))
    with pytest.raises(pydantic.ValidationError):
        s.SkippedFileEntry(path="a", reason="too_large")


# ---- string enumerations ----------------------------------------------------------------------------------

def test_enumeration_members():
    assert [(m.name, m.value) for m in s.CodeFileStatus] == [
        ("UNCHANGED", "unchanged"), ("CREATED", "created"), ("UPDATED", "updated"), ("DELETED", "deleted")]
    assert [(m.name, m.value) for m in s.SkippedFileReason] == [
        ("FILE_TOO_LARGE", "file_too_large"), ("EXCLUDED_PATH", "excluded_path")]
    for member in list(s.CodeFileStatus) + list(s.SkippedFileReason):
        assert isinstance(member, str)
        assert member == member.value
        assert str(member) == member.value and f"{member}" == member.value
        assert hash(member) == hash(member.value)
        assert type(member)(member.value) is member
    assert repr(s.CodeFileStatus.CREATED) == "<CodeFileStatus.CREATED: 'created'>"
    assert s.CodeFileStatus.UPDATED != "UPDATED"


@pytest.mark.parametrize("given,accepted", [
    ("unchanged", True), (s.CodeFileStatus.DELETED, True), ("deleted", True),
    ("UNCHANGED", False), ("Unchanged", False), (" unchanged", False), ("unchanged ", False), ("", False),
    ("renamed", False), (0, False), (None, False),
])
def test_enumeration_field_accepts_members_and_exact_value_texts(given, accepted):
    data = entry("a", status=given)
    if accepted:
        record = s.CodeFileEntry(**data)
        assert type(record.status) is s.CodeFileStatus
        assert record.status == given
        assert s.CodeFileEntry.model_validate_json(json.dumps({**data, "status": str(given)})).status == given
    else:
        with pytest.raises(pydantic.ValidationError) as err:
            s.CodeFileEntry(**data)
        assert [e["loc"] for e in err.value.errors()] == [("status",)]


def test_enumeration_in_dumps():
    record = s.CodeFileEntry(**entry("a", status="created"))
    plain = record.model_dump()
    assert type(plain["status"]) is s.CodeFileStatus and plain["status"] == "created"
    assert type(record.model_dump(mode="json")["status"]) is str
    assert json.loads(record.model_dump_json())["status"] == "created"
    assert json.dumps(plain) == json.dumps(record.model_dump(mode="json"))


# ---- conversions, dumps and JSON ----------------------------------------------------------------------------

def test_lax_conversion():
    assert type(s.OptimizeResultSchema(early_stop_aggregate_score=1).early_stop_aggregate_score) is float
    assert s.AnchorEnvironmentOutcomeSummarySchema(score_before=1, score_after=None).score_before == 1.0
    delta = s.OptimizationReportEnvironmentDeltaSchema.model_validate_json('{"score_before": 2, "score_after": null}')
    assert type(delta.score_before) is float and delta.score_before == 2.0 and delta.score_after is None
    assert s.RegressionTargetSelectionInputSchema(max_targets="5").max_targets == 5
    assert s.MemoryUpdateProposalSchema(scope="agent", should_write="true").should_write is True
    for bad in ({"title": ["a"]}, {"title": 1}, {"summary": None}):
        with pytest.raises(pydantic.ValidationError):
            s.OptimizationReportOutputSchema(**bad)


def test_extra_keys_are_dropped():
    record = s.FailureAnalysisSchema.model_validate_json('{"mechanism_class": "m", "unknown": 1}')
    assert record.mechanism_class == "m"
    assert not hasattr(record, "unknown")
    assert "unknown" not in record.model_dump() and "unknown" not in record.model_dump_json()
    assert s.FailureAnalysisSchema(unknown=1) == s.FailureAnalysisSchema()
    with pytest.raises(pydantic.ValidationError):
        s.TagRecordSchema.model_validate_json('{"description": "d"}')
    with pytest.raises(pydantic.ValidationError):
        s.FailureAnalysisSchema.model_validate_json("not json")


def test_regression_review_answer_drops_anchor_keys():
    answer = {"passed": True, "notes": "n", "targeted_environment_paths": ["e"], "progress_assessment": "p",
              "structure_analysis": {"summary": "x"}}
    record = s.ReviewRegressionOutputSchema.model_validate_json(json.dumps(answer))
    assert record.status == "reviewed" and record.passed is True
    assert list(record.model_dump()) == list(s.ReviewDecisionOutputSchema.model_fields)
    anchor = s.ReviewAnchorOutputSchema.model_validate_json('{"notes": "n"}')
    assert anchor.structure_analysis == s.StructureAnalysisSchema() and anchor.structure_analysis.summary == ""


def test_subclass_dump_order():
    keys = list(s.ReviewAnchorOutputSchema().model_dump())
    assert keys == ["status", "failure_reason", "passed", "notes", "decision_summary", "mechanism_verdict",
                    "capability_authenticity", "authenticity_rationale", "acceptance_basis", "signals",
                    "memory_update_proposals", "inconsistency", "structure_analysis", "targeted_environment_paths",
                    "deferred_environment_paths", "progress_assessment"]
    assert list(json.loads(s.ReviewAnchorOutputSchema().model_dump_json())) == keys


def test_diagnosis_plan_from_json():
    assert s.ExploreDiagnosisSchema.model_validate_json("{}").chosen_plan is None
    assert s.ExploreDiagnosisSchema.model_validate_json('{"chosen_plan": null}').chosen_plan is None
    plan = s.ExploreDiagnosisSchema.model_validate_json('{"chosen_plan": {}}').chosen_plan
    assert plan == s.ExploreCandidatePlanSchema()
    assert (plan.change_scope, plan.simulator_contract_change_kind, plan.requires_simulator_updates) == (
        "prompt_or_config", "none", False)
    odd = s.ExploreDiagnosisSchema(capability_authenticity="sideways", chosen_plan={"change_scope": "galactic"})
    assert odd.chosen_plan.change_scope == "galactic"
    with pytest.raises(pydantic.ValidationError):
        s.ExploreDiagnosisSchema.model_validate_json('{"chosen_plan": "plan"}')


def test_memory_document_from_json_nests_records():
    doc = s.MemoryDocumentSchema.model_validate_json(json.dumps({
        "scope": "agent", "path": "m.md",
        "managed_sections": [{"header": "H", "bullets": [{"text": "t", "relative_recency_rank": 2}, {}]}]}))
    section = doc.managed_sections[0]
    assert type(section) is s.MemoryStructuredSectionSchema
    assert [type(b) for b in section.bullets] == [s.MemoryStructuredBulletSchema] * 2
    assert (section.bullets[0].relative_recency_rank, section.bullets[1].relative_recency_rank) == (2, None)
    assert doc.id is None
    with pytest.raises(pydantic.ValidationError):
        s.MemoryStructuredBulletSchema(relative_recency_rank=0)


def test_free_text_vocabularies_validate_unchanged():
    proposal = s.MemoryUpdateProposalSchema(scope="galaxy", lesson_type="folk_wisdom", memory_kind="rumour")
    assert (proposal.scope, proposal.lesson_type, proposal.memory_kind) == ("galaxy", "folk_wisdom", "rumour")
    assert s.ReviewDecisionOutputSchema(mechanism_verdict="maybe").mechanism_verdict == "maybe"


def test_runs_are_lists_of_string_keyed_maps():
    snap = {"root_path": "/r"}
    assert s.ExploreInputSchema(code_snapshot=snap, runs=[]).runs == []
    runs = [{"learning_environment_path": "env/a", "result": {"score": 1}}]
    assert s.ExploreInputSchema(code_snapshot=snap, runs=runs).runs == runs
    for bad in ([1], ["run"], [{1: "a"}], [[("k", "v")]], None):
        with pytest.raises(pydantic.ValidationError):
            s.ExploreInputSchema(code_snapshot=snap, runs=bad)
    with pytest.raises(pydantic.ValidationError):
        s.ReviewAnchorInputSchema(original_code_snapshot=snap, new_code_snapshot=snap, runs_before=[])
    anchor = s.ReviewAnchorInputSchema(original_code_snapshot=snap, new_code_snapshot=snap, runs_before=[],
                                       runs_after=[])
    assert anchor.chosen_plan is None


def test_outcome_summary_classes_are_unrelated():
    anchor = s.AnchorOutcomeSummarySchema(environment_summaries=[{"environment_path": "e", "score_before": 1}])
    assert type(anchor.environment_summaries[0]) is s.AnchorEnvironmentOutcomeSummarySchema
    regression = s.RegressionOutcomeSummarySchema(environment_summaries=[{"environment_path": "e"}])
    assert type(regression.environment_summaries[0]) is s.RegressionEnvironmentOutcomeSummarySchema
    snap = {"root_path": "/r"}
    with pytest.raises(pydantic.ValidationError):
        s.ReviewRegressionInputSchema(original_code_snapshot=snap, new_code_snapshot=snap,
                                      regression_outcome_summary=anchor)
    taken = s.ReviewRegressionInputSchema(original_code_snapshot=snap, new_code_snapshot=snap,
                                          regression_outcome_summary=anchor.model_dump())
    assert type(taken.regression_outcome_summary) is s.RegressionOutcomeSummarySchema
    assert taken.regression_outcome_summary.environment_summaries[0].score_before == 1.0
    with pytest.raises(pydantic.ValidationError):
        s.RegressionOutcomeSummarySchema(environment_summaries=[s.AnchorEnvironmentOutcomeSummarySchema()])


def test_regression_input_with_only_snapshots():
    record = s.ReviewRegressionInputSchema(original_code_snapshot={"root_path": "/a"},
                                           new_code_snapshot={"root_path": "/b"})
    assert record.anchor_review.status == "reviewed"
    assert record.regression_selection.status == "selected"
    assert record.anchor_runs_before == [] and record.regression_runs_after == []
    with pytest.raises(pydantic.ValidationError):
        s.ReviewRegressionInputSchema(original_code_snapshot={"root_path": "/a"})


def test_optimize_result_counters_are_independent():
    record = s.OptimizeResultSchema(attempted_updates=1, accepted_updates=5, accepted_turn_indices=[7])
    assert record.accepted_updates == 5


def test_nested_records_are_taken_over_and_assignment_is_unchecked():
    snap = snapshot(files=[entry("a")])
    explore = s.ExploreInputSchema(code_snapshot=snap, runs=[])
    assert explore.code_snapshot is snap
    plan = s.ExploreCandidatePlanSchema(name="p")
    diagnosis = s.ExploreDiagnosisSchema(chosen_plan=plan)
    assert diagnosis.chosen_plan is plan
    # Its fields are not validated again...
    snap.capture_config.max_file_bytes = -1
    assert s.ExploreOutputSchema(new_code_snapshot=snap).new_code_snapshot is snap
    # ...but Pydantic runs its after-validators again, as for classes written in Python.
    snap.files.append(s.CodeFileEntry(**entry("a")))
    with pytest.raises(pydantic.ValidationError, match="duplicate file paths"):
        s.ExploreOutputSchema(new_code_snapshot=snap)
    review = s.ReviewAnchorOutputSchema()
    review.status = ""
    outer = s.ReviewRegressionInputSchema(original_code_snapshot={"root_path": "/a"},
                                          new_code_snapshot={"root_path": "/b"}, anchor_review=review)
    assert outer.anchor_review is review and review.status == "reviewed"
    selection = s.RegressionTargetSelectionInputSchema()
    selection.max_targets = -4
    selection.batch_tags = "not a list"
    assert (selection.max_targets, selection.batch_tags) == (-4, "not a list")
    assert {"max_targets", "batch_tags"} <= selection.model_fields_set


def test_repr_reads_like_python_classes():
    record = s.CodeFileEntry(**entry("a.py", status="updated"))
    assert repr(record) == ("CodeFileEntry(path='a.py', content='text', size_bytes=4, content_hash='h', "
                            "status=<CodeFileStatus.UPDATED: 'updated'>)")
    assert repr(s.MemoryStructuredBulletSchema()) == "MemoryStructuredBulletSchema(text='', relative_recency_rank=None)"


# ---- full round trips, copies and pickling ----------------------------------------------------------------

def full_regression_input():
    snap = {"root_path": "/repo", "files": [entry("a.py"), entry(".kesmo/simulator/check.sh", status="created")],
            "skipped_files": [{"path": "big.bin", "reason": "file_too_large", "size_bytes": 10 ** 7}],
            "capture_config": {"include_hidden": True, "whitelisted_paths": ["x"]},
            "summary": {"captured_file_count": 2, "skipped_file_count": 1, "captured_total_bytes": 8}}
    proposal = {"scope": "tag", "id": "t1", "summary_bullets": ["b"], "should_write": True, "source_tags": ["s"]}
    env = {"environment_path": "env/a", "environment_description": "d", "score_before": 0.25, "score_after": 1,
           "score_delta": 0.75, "failed_before": True}
    return s.ReviewRegressionInputSchema(
        original_code_snapshot=snap, new_code_snapshot={**snap, "root_path": "/new"},
        anchor_runs_before=[{"learning_environment_path": "env/a", "nested": {"k": [1, 2.5, None, "é\u2028"]}}],
        regression_runs_after=[{}], change_summary="changed\nlines", diagnosis_summary="d",
        chosen_plan={"name": "p", "targeted_environment_paths": ["env/a"], "requires_simulator_updates": True},
        failure_analysis={"evidence_highlights": ["e"], "primary_warning": "w"},
        memory_context={"agent": {"scope": "agent", "path": "a.md", "managed_sections": [
            {"header": "H", "bullets": [{"text": "t", "relative_recency_rank": 1}]}]},
            "tags": [{"scope": "tag", "id": "t", "path": "t.md"}],
            "tag_records": [{"name": "t", "metrics": {"runs": 3, "ok": [True]}}]},
        optimizer_scope={"allowed_model_candidates": ["m"], "keep_models_fixed": False},
        simulator_grounding={"learning_env_context": {"path": "ctx.json", "contents": {"agent": {"entrypoint": "e"}}},
                             "simulator_summary": {"entrypoints": ["main.py"]},
                             "active_environment_summaries": [{"environment_path": "env/a", "tags": ["x"]}],
                             "active_environment_documents": [{"environment_id": "a", "contents": {"d": 1}}]},
        anchor_review={"passed": True, "signals": {"regression_risks": ["r"]}, "memory_update_proposals": [proposal],
                       "structure_analysis": {"summary": "s", "agent_core_paths": ["core.py"]},
                       "targeted_environment_paths": ["env/a"]},
        anchor_memory_update_proposals=[proposal],
        regression_selection={"selections": [{"environment_path": "env/b", "rationale": "r"}]},
        anchor_outcome_summary={"environment_summaries": [env], "aggregate_score_before": 0.5,
                                "failure_count_before": 2, "failure_count_delta": -1, "evaluator_changes": ["c"]},
        regression_outcome_summary={"environment_summaries": [env]},
    )


def full_records():
    base = full_regression_input()
    return [
        base,
        s.OptimizeResultSchema(run_id="r", artifact_dir="/tmp/a", attempted_turns=3, early_stop_ewma_alpha=0.3,
                               accepted_turn_indices=[1, 2], notes=["n"]),
        s.MemoryCompactionInputSchema(scope="agent", existing_managed_sections=[{"header": "h", "bullets": ["b"]}],
                                      new_proposals=[{"scope": "agent"}], document_summary={"bytes": 10},
                                      target_byte_cap=100),
        s.OptimizationReportInputSchema(changes=[{"title": "t", "motivating_envs": [{"score_before": 1}]}]),
        s.ExploreOutputSchema(new_code_snapshot=base.new_code_snapshot, status="applied",
                              diagnosis={"chosen_plan": {"name": "p"}}),
        s.RegressionTargetSelectionInputSchema(chosen_plan={"name": "p"}, max_targets=0,
                                               candidate_environment_summaries=[{"environment_path": "e"}]),
        s.ReviewAnchorOutputSchema(status="review_failed", failure_reason="f", structure_analysis={"summary": "s"}),
    ]


@pytest.mark.parametrize("record", full_records(), ids=lambda r: type(r).__name__)
def test_json_round_trip(record):
    cls = type(record)
    text = record.model_dump_json()
    again = cls.model_validate_json(text)
    assert again == record
    assert again.model_dump_json() == text
    assert cls.model_validate(record.model_dump()) == record
    assert cls.model_validate(json.loads(json.dumps(record.model_dump(mode="json"), indent=2))) == record
    assert list(json.loads(text)) == list(cls.model_fields)


@pytest.mark.parametrize("record", full_records(), ids=lambda r: type(r).__name__)
def test_copies_and_pickles_are_independent(record):
    for clone in (record.model_copy(deep=True), copy.deepcopy(record), pickle.loads(pickle.dumps(record)),
                  pickle.loads(pickle.dumps(record, protocol=0))):
        assert clone == record
        assert type(clone) is type(record)
        assert clone.model_fields_set == record.model_fields_set
        for name in type(record).model_fields:
            value = getattr(record, name)
            if isinstance(value, (list, dict, pydantic.BaseModel)):
                assert getattr(clone, name) is not value, name


def test_deep_copy_leaves_the_original_alone():
    record = full_regression_input()
    clone = record.model_copy(deep=True)
    clone.new_code_snapshot.files[0].content = "edited"
    clone.anchor_runs_before[0]["nested"]["k"].append("more")
    clone.anchor_review.memory_update_proposals[0].summary_bullets.append("x")
    assert record.new_code_snapshot.files[0].content == "text"
    assert record.anchor_runs_before[0]["nested"]["k"] == [1, 2.5, None, "é\u2028"]
    assert record.anchor_review.memory_update_proposals[0].summary_bullets == ["b"]
    shallow = record.model_copy()
    assert shallow.new_code_snapshot is record.new_code_snapshot


def test_classes_and_members_pickle_by_reference():
    for obj in (s.CodeSnapshot, s.ReviewAnchorOutputSchema, s.CodeFileStatus, s.CodeFileStatus.DELETED,
                s.SkippedFileReason.FILE_TOO_LARGE):
        assert pickle.loads(pickle.dumps(obj)) is obj
    assert copy.deepcopy(s.CodeFileStatus.CREATED) is s.CodeFileStatus.CREATED


def test_default_records_share_nothing():
    a, b = s.ExploreInputSchema(code_snapshot={"root_path": "/"}, runs=[]), s.ExploreInputSchema(
        code_snapshot={"root_path": "/"}, runs=[])
    a.memory_context.tags.append(s.MemoryDocumentSchema(scope="tag", path="p"))
    a.simulator_grounding.learning_env_context.contents["k"] = 1
    assert b.memory_context.tags == [] and b.simulator_grounding.learning_env_context.contents == {}
    grounding = s.SimulatorGroundingSchema()
    artifacts = [grounding.learning_env_context, grounding.mock_manifest, grounding.runtime_manifest]
    assert len({id(x) for x in artifacts}) == 3 and len({id(x.contents) for x in artifacts}) == 3
    p1, p2 = s.ExploreCandidatePlanSchema(), s.ExploreCandidatePlanSchema()
    p1.targeted_environment_paths.append("e")
    assert p2.targeted_environment_paths == []
