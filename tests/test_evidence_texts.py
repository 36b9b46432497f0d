"""Policy texts and workspace hints."""
from types import SimpleNamespace as NS

import pytest

from kesmo_agent_backend.optimizer import components as c
from kesmo_agent_backend.optimizer import schemas as s

# (function, first line, number of lines, pairs of typographic double quotes)
POLICIES = [
    ("_source_priority_policy", "Source priority policy:", 11, 0),
    ("_environment_interpretation_policy", "Environment interpretation policy:", 9, 0),
    ("_product_boundary_policy", "Product-boundary policy:", 10, 0),
    ("_capability_authenticity_policy", "Capability-authenticity policy:", 9, 0),
    ("_shortcut_and_rebranding_policy", "Shortcut and rebranding policy:", 7, 1),
    ("_memory_consumption_policy", "Memory consumption policy:", 14, 0),
    ("_memory_writing_policy", "Memory writing policy:", 31, 3),
    ("_path_and_scope_policy", "Path and scope policy:", 7, 0),
    ("_skipped_file_uncertainty_policy", "Skipped-file and uncertainty policy:", 5, 0),
    ("_implementation_verification_principles", "Implementation verification principles:", 6, 0),
    ("_simulator_compatibility_policy", "Simulator compatibility policy:", 4, 0),
    ("_inconsistency_output_policy", "Inconsistency reporting:", 6, 0),
]


@pytest.mark.parametrize("name, first, count, quote_pairs", POLICIES)
def test_policy_text_shape(name, first, count, quote_pairs):
    text = getattr(c, name)()
    assert text == getattr(c, name)()
    lines = text.split("\n")
    if name == "_inconsistency_output_policy":
        assert lines[-1] == ""  # the only text that ends with a line break
        lines = lines[:-1]
    else:
        assert not text.endswith("\n")
    assert lines[0] == first
    assert len(lines) == count
    assert text.count("\u201c") == text.count("\u201d") == quote_pairs
    assert all(ord(ch) < 128 for ch in text.replace("\u201c", "").replace("\u201d", ""))
    body = [line for line in lines[1:] if line not in ("Conflict rules:",)]
    assert all(line.startswith(("- ", "  - ")) or line[:2] in ("1.", "2.", "3.", "4.", "5.") for line in body)


def test_policy_terms():
    assert c._source_priority_policy().split("\n")[6] == "Conflict rules:"
    assert [line[:2] for line in c._source_priority_policy().split("\n")[1:6]] == ["1.", "2.", "3.", "4.", "5."]
    assert [l.startswith("  - ") for l in c._environment_interpretation_policy().split("\n")[1:]] == (
        [False, True, True, True, False, False, False, False]
    )
    writing = c._memory_writing_policy()
    for term in ("`## Recent Evidence`", "`## Tag Meaning`", "`## Valid Improvement Criteria`",
                 "`## Suspect Or Disallowed Fix Classes`", "`## Preferred Fix Classes`", "`## Open Tag Hypotheses`",
                 '`novelty="contradiction"`', "`success_pattern`", "`failure_warning`", "`exploration_hypothesis`",
                 "\u201cdo not retry\u201d", "'this fix class failed'"):
        assert term in writing
    assert "\u201cmore variants of the same benchmark pattern.\u201d" in c._shortcut_and_rebranding_policy()
    assert "`parallel_subsystem`" in c._capability_authenticity_policy()
    assert "'deterministic capability'" in c._capability_authenticity_policy()
    assert "`.kesmo/simulator`" in c._simulator_compatibility_policy()
    assert "`## Recent Evidence`" in c._memory_consumption_policy()


STRUCTURE_FIRST = "Optimizer-created grounding artifacts are available locally under `.kesmo_optimizer/`."


def test_grounding_hints():
    structure = c._structure_analysis_workspace_hint().split("\n")
    grounding = c._grounding_workspace_hint().split("\n")
    assert structure[0] == grounding[0] == STRUCTURE_FIRST
    assert len(structure) == 5 and len(grounding) == 7
    assert grounding[3:] == structure[1:]
    for path, line in [
        ("`.kesmo_optimizer/grounding.md`", 1),
        ("`.kesmo_optimizer/grounding/`", 2),
        ("`.kesmo_optimizer/grounding/simulator-summary.json`", 3),
        ("`.kesmo_optimizer/environments/*.json`", 4),
    ]:
        assert path in structure[line]
    for name in ("learning-env-context.json", "mock-manifest.json", "runtime-manifest.json",
                 "active-path-summary.json"):
        assert "`%s`" % name in structure[2]
    assert "`.kesmo_optimizer/structure_analysis.md`" in grounding[1]
    assert "`.kesmo_optimizer/failure_analysis.md`" in grounding[2]


def test_run_artifact_hint():
    default = (
        "If the compact run summaries are not enough, inspect `.kesmo_optimizer/failure_analysis.md`, "
        "`.kesmo_optimizer/run_summaries.md`, `.kesmo_optimizer/runs/*-summary.md`, and the matching "
        "`*-run_result.json` files."
    )
    before_after = (
        "If the compact run summaries are not enough, inspect `.kesmo_optimizer/runs_before.md`, "
        "`.kesmo_optimizer/runs_after.md`, `.kesmo_optimizer/runs_before/*-summary.md`, "
        "`.kesmo_optimizer/runs_after/*-summary.md`, `.kesmo_optimizer/code_diff.md`, "
        "`.kesmo_optimizer/original_code/`, and the matching `*-run_result.json` files."
    )
    assert c._run_artifact_hint() == c._run_artifact_hint(before_after=False) == default
    assert len(default) == 211 and len(before_after) == 322
    assert c._run_artifact_hint(before_after=True) == c._run_artifact_hint(before_after="yes") == before_after
    with pytest.raises(TypeError):
        c._run_artifact_hint(True)


ABSENT = (
    "- This mirrored workspace does not include simulator source files; rely on "
    "`.kesmo_optimizer/grounding/` artifacts for simulator context."
)
PRESENT_FIRST = (
    "- Simulator source files are present in this mirrored workspace under hidden paths like "
    "`.kesmo/simulator/src/...`; inspect them directly when replay/runtime behavior matters."
)


def _snapshot(*paths):
    return s.CodeSnapshot(
        root_path="/r",
        files=[s.CodeFileEntry(path=p, content="", size_bytes=0, content_hash="h") for p in paths],
    )


@pytest.mark.parametrize(
    "snapshot, present",
    [
        (None, False),
        (NS(), False),
        ({"files": [{"path": ".kesmo/simulator/src/a.py"}]}, False),
        (_snapshot(".kesmo/simulator/check.sh"), False),
        (_snapshot(".kesmo/simulator/srcx/a.py"), False),
        (_snapshot("./.kesmo/simulator/src/a.py"), False),
        (_snapshot("a.py", ".kesmo/simulator/src/sim/run.py"), True),
        (NS(files=[NS(path=None), NS(), NS(path=".kesmo/simulator/src/x")]), True),
    ],
)
def test_simulator_source_hint(snapshot, present):
    assert c._snapshot_has_simulator_source(snapshot) is present
    hint = c._simulator_source_workspace_hint(snapshot=snapshot)
    if present:
        lines = hint.split("\n")
        assert lines[0] == PRESENT_FIRST and len(lines) == 2
        for term in ("`ls`", "`.kesmo/...`", "`find .kesmo/simulator/...`", "`ls -a`"):
            assert term in lines[1]
    else:
        assert hint == ABSENT


def test_simulator_source_non_text_path_fails():
    with pytest.raises((TypeError, AttributeError)):
        c._snapshot_has_simulator_source(NS(files=[NS(path=b".kesmo/simulator/src/x")]))
