"""Active-path summary, safe artifact names and the grounding artifacts."""

import json
import os
from types import SimpleNamespace as NS

import pytest

from kesmo_agent_backend.optimizer import components as c
from kesmo_agent_backend.optimizer import schemas as s


def summary(**kw):
    return s.ActiveEnvironmentSummarySchema(**kw)


def grounding_with_entrypoint(ep):
    return s.SimulatorGroundingSchema(
        learning_env_context=s.GroundingArtifactSchema(path="x", contents={"agent": {"entrypoint": ep}})
    )


EMPTY_SUMMARY = {
    "agent_entrypoint": "",
    "active_environment_count": 0,
    "environment_target_types": [],
    "all_end_to_end": False,
    "target_metadata_complete": False,
    "component_targets": [],
    "primary_runtime_paths": [],
    "related_component_paths": [],
}


def test_active_path_summary_cases():
    assert c._build_active_path_summary(None, []) == EMPTY_SUMMARY
    assert list(c._build_active_path_summary(None, [])) == list(EMPTY_SUMMARY)
    assert c._build_active_path_summary(grounding_with_entrypoint("main.py"), [])["primary_runtime_paths"] == []

    two_agents = c._build_active_path_summary(
        grounding_with_entrypoint(" app:run "), [summary(target_type="agent"), summary(target_type="agent")]
    )
    assert two_agents == {
        "agent_entrypoint": " app:run ", "active_environment_count": 2, "environment_target_types": ["agent"],
        "all_end_to_end": True, "target_metadata_complete": True, "component_targets": [],
        "primary_runtime_paths": [" app:run "], "related_component_paths": [],
    }
    mixed = c._build_active_path_summary(None, [
        summary(target_type="component", target_import_path="p.q"), summary(target_type="agent"),
        summary(target_type="component", target_import_path="p.q"), summary(target_type="component"),
        summary(target_type="Agent"), summary(target_type=" agent"),
    ])
    assert mixed["environment_target_types"] == [" agent", "Agent", "agent", "component"]
    assert mixed["all_end_to_end"] is False and mixed["target_metadata_complete"] is True
    assert mixed["component_targets"] == mixed["primary_runtime_paths"] == ["p.q"]
    assert mixed["related_component_paths"] == []

    blank = c._build_active_path_summary(None, [summary(target_type="   ")])
    assert blank["environment_target_types"] == ["   "] and blank["target_metadata_complete"] is False
    maps = c._build_active_path_summary(None, [{"target_type": "agent"}])
    assert maps["environment_target_types"] == [] and maps["all_end_to_end"] is False


@pytest.mark.parametrize("contents", [{"agent": "main.py"}, {"agent": {"entrypoint": 3}}, ["agent"], None, {}])
def test_entrypoint_only_from_a_text_under_agent(contents):
    g = NS(learning_env_context=NS(contents=contents))
    assert c._build_active_path_summary(g, [])["agent_entrypoint"] == ""


@pytest.mark.parametrize(
    "value, expected",
    [
        ("env/01", "env-01"), ("a b:c", "a-b-c"), ("a  b", "a--b"), ("../x", "x"), ("..-._a.b-c_.-", "_a.b-c_"),
        ("café", "café"), ("Ωμέγα", "Ωμέγα"), ("x²", "x²"), ("e\u0301", "e"), ("a\u0301b", "a-b"), ("½Ⅻ", "½Ⅻ"),
        ("", "FB"), ("...", "FB"), ("-/-.", "FB"), ("/", "FB"),
    ],
)
def test_safe_artifact_name(value, expected):
    assert c._safe_artifact_name(value, fallback="FB") == expected


def test_over_long_safe_names_are_shortened_with_a_stable_hash(tmp_path):
    long_id = "env-" + "x" * 300
    name = c._safe_artifact_name(long_id, fallback="f")
    assert len(name.encode()) <= 200
    assert name.startswith("env-xxx") and name[-17] == "-"
    assert name == c._safe_artifact_name(long_id, fallback="f")
    assert name != c._safe_artifact_name(long_id + "y", fallback="f")
    wide = c._safe_artifact_name("é" * 300, fallback="f")
    assert len(wide.encode()) <= 200 and wide.startswith("éé")
    # The file of a document with a long id can be written.
    doc = s.ActiveEnvironmentDocumentSchema(environment_id=long_id, contents={"k": 1})
    c.materialize_grounding_artifacts(tmp_path, active_environment_summaries=[], active_environment_documents=[doc])
    assert os.listdir(tmp_path / ".kesmo_optimizer" / "environments") == [name + ".json"]


GROUNDING_MD_EMPTY = (
    "# Optimizer Grounding\n"
    "\n"
    "Optimizer-created artifacts live under `.kesmo_optimizer/`. Real project source files remain materialized "
    "at workspace-root-relative paths such as `.kesmo/simulator/src/...`.\n"
    "When a grounding artifact lists a file path, inspect that path relative to the mirrored workspace root, not "
    "relative to `.kesmo_optimizer/`.\n"
    "\n"
    "## Grounding Artifacts\n"
    "\n"
    "- Learning env context: `missing`\n"
    "- Mock manifest: `missing`\n"
    "- Runtime manifest: `missing`\n"
    "- Filtered simulator overview: `missing`\n"
    "- Active environment count: `0`\n"
    "\n"
    "## Active Environments\n"
    "\n"
    "- Active target types: `(none)`\n"
    "- All end-to-end: `False`\n"
    "- Primary runtime paths: `(none)`\n"
    "- Related component paths: `(none)`\n"
    "\n"
    "- None\n"
    "\n"
    "## Local Files\n"
    "\n"
    "- Grounding directory: `grounding/`\n"
)


def read(p):
    return p.read_bytes().decode("utf-8")


def test_no_grounding_no_environments(tmp_path):
    c.materialize_grounding_artifacts(tmp_path, active_environment_summaries=[], active_environment_documents=[])
    root = tmp_path / ".kesmo_optimizer"
    assert read(root / "grounding.md") == GROUNDING_MD_EMPTY
    assert os.listdir(root / "grounding") == ["active-path-summary.json"]
    assert os.listdir(root / "environments") == []
    assert read(root / "grounding" / "active-path-summary.json") == json.dumps(EMPTY_SUMMARY, indent=2) + "\n"


def test_full_grounding_whole_files(tmp_path):
    grounding = s.SimulatorGroundingSchema(
        learning_env_context=s.GroundingArtifactSchema(path="secret/path.json", contents={"agent": {"entrypoint": "app.main"}, "n": "ü"}),
        simulator_summary=s.SimulatorSummarySchema(simulator_dir=".kesmo/simulator", entrypoints=["run.py"]),
    )
    summaries = [
        summary(environment_path="suites/a.yaml", target_type="agent", evaluator_shape="score", evaluator_ids=["e1", "e2"],
                input_summary="i" * 250),
        summary(environment_path="suites/b.yaml", target_type="agent"),
    ]
    documents = [
        s.ActiveEnvironmentDocumentSchema(environment_id="env/01", environment_path="ignored.yaml", contents={"a": [1, 2.5]}),
        s.ActiveEnvironmentDocumentSchema(environment_path="suites/checkout flow.yaml"),
        s.ActiveEnvironmentDocumentSchema(),
        s.ActiveEnvironmentDocumentSchema(environment_id="...", contents={"z": None}),
        s.ActiveEnvironmentDocumentSchema(environment_path="suites/archive.tar.gz"),
    ]
    c.materialize_grounding_artifacts(tmp_path, simulator_grounding=grounding, active_environment_summaries=summaries,
                                      active_environment_documents=documents)
    root = tmp_path / ".kesmo_optimizer"
    g = root / "grounding"
    assert read(g / "learning-env-context.json") == '{\n  "agent": {\n    "entrypoint": "app.main"\n  },\n  "n": "\\u00fc"\n}\n'
    assert read(g / "mock-manifest.json") == "{}\n"
    assert read(g / "runtime-manifest.json") == "{}\n"
    assert read(g / "simulator-summary.json") == (
        '{\n  "simulator_dir": ".kesmo/simulator",\n  "entrypoints": [\n    "run.py"\n  ],\n  "notable_files": []\n}\n'
    )
    assert json.loads(read(g / "active-path-summary.json"))["primary_runtime_paths"] == ["app.main"]
    env = root / "environments"
    assert sorted(os.listdir(env)) == ["archive.tar.json", "checkout-flow.json", "env-01.json", "environment-3.json",
                                       "environment-4.json"]
    assert read(env / "env-01.json") == '{\n  "a": [\n    1,\n    2.5\n  ]\n}\n'
    assert read(env / "environment-3.json") == "{}\n"
    expected = (
        GROUNDING_MD_EMPTY.split("## Grounding Artifacts")[0]
        + "## Grounding Artifacts\n\n"
        "- Learning env context: `grounding/learning-env-context.json`\n"
        "- Mock manifest: `grounding/mock-manifest.json`\n"
        "- Runtime manifest: `grounding/runtime-manifest.json`\n"
        "- Filtered simulator overview: `grounding/simulator-summary.json`\n"
        "- Active environment count: `2`\n"
        "\n"
        "## Active Environments\n"
        "\n"
        "- Active target types: `agent`\n"
        "- All end-to-end: `True`\n"
        "- Primary runtime paths: `app.main`\n"
        "- Related component paths: `(none)`\n"
        "\n"
        "- `suites/a.yaml`\n"
        "  target_type=`agent` target_import_path=``\n"
        "  evaluator_shape=`score` evaluators=`e1, e2`\n"
        "  input_summary=`" + "i" * 200 + "\n... [truncated 50 chars]`\n"
        "- `suites/b.yaml`\n"
        "  target_type=`agent` target_import_path=``\n"
        "  evaluator_shape=`` evaluators=``\n"
        "  input_summary=``\n"
        "\n"
        "## Local Files\n"
        "\n"
        "- Grounding directory: `grounding/`\n"
        "- Environment: `environments/env-01.json`\n"
        "- Environment: `environments/checkout-flow.json`\n"
        "- Environment: `environments/environment-3.json`\n"
        "- Environment: `environments/environment-4.json`\n"
        "- Environment: `environments/archive.tar.json`\n"
    )
    assert read(root / "grounding.md") == expected
    assert "secret/path.json" not in "".join(read(g / n) for n in os.listdir(g))


def test_grounding_argument_checks(tmp_path):
    with pytest.raises(TypeError, match="active_environment_summaries"):
        c.materialize_grounding_artifacts(tmp_path)
    with pytest.raises(TypeError):
        c.materialize_grounding_artifacts(tmp_path, None, active_environment_summaries=[], active_environment_documents=[])
    assert not (tmp_path / ".kesmo_optimizer").exists()


def test_grounding_json_error_leaves_no_index(tmp_path):
    doc = s.ActiveEnvironmentDocumentSchema(environment_id="e")
    bad = NS(environment_id="bad", contents={"x": {1, 2}})
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        c.materialize_grounding_artifacts(tmp_path, active_environment_summaries=[], active_environment_documents=[doc, bad])
    assert os.listdir(tmp_path / ".kesmo_optimizer" / "environments") == ["e.json"]
    assert not (tmp_path / ".kesmo_optimizer" / "grounding.md").exists()


def test_a_replaced_json_module_is_used(tmp_path, monkeypatch):
    class FakeJson:
        @staticmethod
        def dumps(value, indent=None, ensure_ascii=True):
            return f"FAKE indent={indent} ascii={ensure_ascii}"

    monkeypatch.setattr(c, "json", FakeJson)
    c.materialize_grounding_artifacts(tmp_path, active_environment_summaries=[], active_environment_documents=[])
    assert read(tmp_path / ".kesmo_optimizer" / "grounding" / "active-path-summary.json") == "FAKE indent=2 ascii=True\n"


def test_documents_whose_names_coincide_each_get_a_file(tmp_path):
    doc = s.ActiveEnvironmentDocumentSchema
    documents = [
        doc(environment_id="env/01", contents={"n": 1}),
        doc(environment_id="env:01", contents={"n": 2}),         # env-01 again: -2 is another document's name
        doc(environment_id="environment-4", contents={"n": 3}),
        doc(contents={"n": 4}),                                   # its fallback is the third document's name
        doc(environment_id="env-01-2", contents={"n": 5}),      # collides with no document: keeps its name
        doc(environment_path="suites/env 01.yaml", contents={"n": 6}),
        doc(environment_id="solo", contents={"n": 7}),
    ]
    c.materialize_grounding_artifacts(tmp_path, active_environment_summaries=[], active_environment_documents=documents)
    root = tmp_path / ".kesmo_optimizer"
    names = ["env-01.json", "env-01-3.json", "environment-4.json", "environment-4-2.json", "env-01-2.json",
             "env-01-4.json", "solo.json"]
    assert sorted(os.listdir(root / "environments")) == sorted(names)
    for n, name in enumerate(names, 1):
        assert json.loads(read(root / "environments" / name)) == {"n": n}
    local_files = read(root / "grounding.md").split("## Local Files\n\n")[1]
    assert local_files == "- Grounding directory: `grounding/`\n" + "".join(
        "- Environment: `environments/%s`\n" % name for name in names)
