"""Loading `components`: what it imports, its constants and the agent result records."""

import dataclasses
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from kesmo_agent_backend.optimizer import schemas

if not hasattr(schemas, "CodeSnapshot"):
    pytest.skip("the data model is not built yet", allow_module_level=True)

from kesmo_agent_backend.optimizer import components as c  # noqa: E402

PKG_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(c.__file__)))

IMPORTED = [
    "json", "shlex", "subprocess", "dataclass", "unified_diff", "Path", "Any",
    "CodeFileStatus", "CodeSnapshot", "ExploreDiagnosisSchema", "ExploreInputSchema", "FailureAnalysisSchema",
    "MemoryCompactionInputSchema", "MemoryCompactionOutputSchema", "OptimizationReportInputSchema",
    "OptimizationReportOutputSchema", "RegressionTargetSelectionInputSchema",
    "RegressionTargetSelectionOutputSchema", "ReviewAnchorInputSchema", "ReviewAnchorOutputSchema",
    "ReviewDecisionOutputSchema", "ReviewRegressionInputSchema", "ReviewRegressionOutputSchema",
    "StructureAnalysisSchema", "_normalize_relative_path", "materialize_code_snapshot",
]
CONSTANTS = [
    "DEFAULT_EXPLORE_MODEL", "_MAX_PROMPT_FIELD_CHARS", "_MAX_FILE_LIST_ENTRIES", "_MAX_SHELL_OUTPUT_CHARS",
    "_ALLOWED_SHELL_COMMANDS", "_FORBIDDEN_SHELL_CHARS",
]
RECORDS = [
    ("ExploreDiagnosisAgentResult", "diagnosis", "ExploreDiagnosisSchema"),
    ("FailureAnalysisAgentResult", "analysis", "FailureAnalysisSchema"),
    ("StructureAnalysisAgentResult", "structure_analysis", "StructureAnalysisSchema"),
    ("RegressionTargetSelectionAgentResult", "selection", "RegressionTargetSelectionOutputSchema"),
    ("ReviewRegressionAgentResult", "review", "ReviewRegressionOutputSchema"),
    ("OptimizationReportAgentResult", "report", "OptimizationReportOutputSchema"),
]


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PKG_ROOT, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env)


BLOCKER = """
import sys
class Blocker:
    def __init__(self, names): self.names = names
    def find_spec(self, name, path=None, target=None):
        if name in self.names or name.split(".")[0] in self.names:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, Blocker(set(sys.argv[1:]) | BLOCKED))
"""


def test_loads_without_the_agents_sdk():
    r = run_python(BLOCKER.replace("BLOCKED", "{'agents', 'openai'}") + """
import kesmo_agent_backend.optimizer.components as c
assert c.DEFAULT_EXPLORE_MODEL == "gpt-5.4"
assert "agents" not in sys.modules and "openai" not in sys.modules
print("ok")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_fails_to_load_without_utils():
    r = run_python(BLOCKER.replace("BLOCKED", "{'kesmo_agent_backend.optimizer.utils'}") + """
try:
    import kesmo_agent_backend.optimizer.components
except ImportError as e:
    # The importer's own error, as for a module written in Python: not wrapped in another one.
    print(type(e).__name__, getattr(e, "name", None), e.__cause__)
else:
    print("loaded")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["ModuleNotFoundError", "kesmo_agent_backend.optimizer.utils", "None"]


def test_namespace_starts_with_imports_constants_and_records_in_order():
    names = [n for n in vars(c) if not n.startswith("__")]
    expected = IMPORTED + CONSTANTS + [r[0] for r in RECORDS]
    assert names[: len(expected)] == expected
    parsers = ["_extract_json_candidate", "_validate_review_decision", "_parse_json_model_output",
               "_parse_explore_diagnosis_output", "_parse_failure_analysis_output",
               "_parse_structure_analysis_output", "_parse_review_anchor_output",
               "_parse_regression_target_selection_output", "_parse_review_regression_output",
               "_parse_optimization_report_output", "_parse_memory_compaction_output"]
    assert [n for n in names if n in parsers] == parsers


def test_imported_names_are_the_originals():
    import difflib
    import json
    import pathlib
    import typing

    from kesmo_agent_backend.optimizer import utils

    assert c.json is json and c.dataclass is dataclasses.dataclass and c.unified_diff is difflib.unified_diff
    assert c.Path is pathlib.Path and c.Any is typing.Any and c.shlex is sys.modules["shlex"]
    for name in IMPORTED[7:24]:
        assert getattr(c, name) is getattr(schemas, name)
    assert c.materialize_code_snapshot is utils.materialize_code_snapshot
    assert c._normalize_relative_path is utils._normalize_relative_path


def test_constants():
    assert c.DEFAULT_EXPLORE_MODEL == "gpt-5.4" and type(c.DEFAULT_EXPLORE_MODEL) is str
    for name, value in [("_MAX_PROMPT_FIELD_CHARS", 4000), ("_MAX_FILE_LIST_ENTRIES", 500),
                        ("_MAX_SHELL_OUTPUT_CHARS", 8000)]:
        assert type(getattr(c, name)) is int and getattr(c, name) == value
    assert type(c._ALLOWED_SHELL_COMMANDS) is set
    assert c._ALLOWED_SHELL_COMMANDS == {"pwd", "ls", "find", "rg", "grep", "sort", "sed", "cat", "head", "tail",
                                         "wc", "cd", "printf", "echo", "xargs"}
    assert type(c._FORBIDDEN_SHELL_CHARS) is set
    assert c._FORBIDDEN_SHELL_CHARS == {";", ">", "<", "`", "$", "(", ")"}


@pytest.mark.parametrize("name,field,answer_type", RECORDS)
def test_result_record_declaration(name, field, answer_type):
    cls = getattr(c, name)
    assert dataclasses.is_dataclass(cls)
    assert cls.__module__ == "kesmo_agent_backend.optimizer.components" and cls.__qualname__ == name
    assert cls.__slots__ == (field, "parse_error")
    assert cls.__annotations__ == {field: answer_type, "parse_error": "str"}
    assert [f.name for f in dataclasses.fields(cls)] == [field, "parse_error"]
    assert cls.__bases__ == (object,)

    answer = getattr(schemas, answer_type)()
    rec = cls(answer)
    assert rec.parse_error == "" and getattr(rec, field) is answer
    assert rec == cls(**{field: answer, "parse_error": ""})
    assert rec != cls(answer, "x")
    assert repr(rec) == f"{name}({field}={answer!r}, parse_error='')"
    with pytest.raises(TypeError):
        cls(parse_error="x")
    with pytest.raises(AttributeError):
        rec.other = 1
    with pytest.raises(TypeError):
        hash(rec)
    with pytest.raises(TypeError):
        rec < rec
    rec.parse_error = "changed"
    assert rec.parse_error == "changed"
    assert pickle.loads(pickle.dumps(rec)) == rec
    assert cls(5, None).parse_error is None  # construction checks no types


def test_records_of_different_classes_never_equal():
    a = c.ExploreDiagnosisAgentResult(None, "")
    b = c.FailureAnalysisAgentResult(None, "")
    assert a != b
