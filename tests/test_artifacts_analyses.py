"""Analysis artifacts: Markdown digests and JSON records of the structure and failure analyses."""

import json
import os

import pytest

from kesmo_agent_backend.optimizer import components as c
from kesmo_agent_backend.optimizer import schemas as s


def read(p):
    return p.read_bytes().decode("utf-8")


DEFAULT_STRUCTURE_MD = (
    "# Structure Analysis\n\n- Summary: (empty)\n- Agent identity: (empty)\n- Active runtime path: (empty)\n\n"
    "## Active Path Basis\n\n- None\n\n## In-Path Files Or Areas\n\n- None\n\n## Agent Core Paths\n\n- None\n\n"
    "## Runtime Boundary Paths\n\n- None\n\n## Capability Bypass Risks\n\n- None\n\n"
    "## Allowed Solution Classes\n\n- None\n\n## Disallowed Solution Classes\n\n- None\n"
)

DEFAULT_STRUCTURE_JSON = (
    '{\n  "summary": "",\n  "agent_identity": "",\n  "active_runtime_path": "",\n  "active_path_basis": [],\n'
    '  "in_path_files_or_areas": [],\n  "agent_core_paths": [],\n  "runtime_boundary_paths": [],\n'
    '  "capability_bypass_risks": [],\n  "allowed_solution_classes": [],\n  "disallowed_solution_classes": [],\n'
    '  "inconsistency": ""\n}\n'
)


def test_all_default_analyses(tmp_path):
    c.materialize_structure_analysis_artifacts(tmp_path, s.StructureAnalysisSchema())
    c.materialize_failure_analysis_artifacts(workspace_path=tmp_path, failure_analysis=s.FailureAnalysisSchema())
    root = tmp_path / ".kesmo_optimizer"
    assert read(root / "structure_analysis.md") == DEFAULT_STRUCTURE_MD
    assert read(root / "structure_analysis.json") == DEFAULT_STRUCTURE_JSON
    assert read(root / "failure_analysis.md") == (
        "# Failure Analysis\n\n- Diagnosed issue summary: (empty)\n- Mechanism class: (empty)\n\n"
        "## Evidence Highlights\n\n- None\n\n## Recommended Constraints\n\n- None\n\n## Grounded External Notes\n\n- None\n"
    )
    assert read(root / "failure_analysis.json") == (
        '{\n  "diagnosed_issue_summary": "",\n  "mechanism_class": "",\n  "evidence_highlights": [],\n'
        '  "recommended_constraints": [],\n  "grounded_external_notes": [],\n  "primary_warning": "",\n'
        '  "inconsistency": ""\n}\n'
    )


def test_structure_digest_and_json_whole(tmp_path):
    analysis = s.StructureAnalysisSchema(
        summary="   ",
        agent_identity="Café bot",
        active_runtime_path="app/main.py\nthen tools",
        active_path_basis=["a", "", " b "],
        in_path_files_or_areas=["app/", ""],
        agent_core_paths=["core.py"],
        runtime_boundary_paths=["io.py"],
        capability_bypass_risks=["two\nlines"],
        allowed_solution_classes=["prompt"],
        disallowed_solution_classes=["hardcode", "last "],
        inconsistency="hidden",
    )
    c.materialize_structure_analysis_artifacts(tmp_path, analysis)
    root = tmp_path / ".kesmo_optimizer"
    assert read(root / "structure_analysis.md") == (
        "# Structure Analysis\n"
        "\n"
        "- Summary:    \n"
        "- Agent identity: Café bot\n"
        "- Active runtime path: app/main.py\nthen tools\n"
        "\n"
        "## Active Path Basis\n\n- a\n- \n-  b \n"
        "\n"
        "## In-Path Files Or Areas\n\n- `app/`\n- ``\n"
        "\n"
        "## Agent Core Paths\n\n- `core.py`\n"
        "\n"
        "## Runtime Boundary Paths\n\n- `io.py`\n"
        "\n"
        "## Capability Bypass Risks\n\n- two\nlines\n"
        "\n"
        "## Allowed Solution Classes\n\n- prompt\n"
        "\n"
        "## Disallowed Solution Classes\n\n- hardcode\n- last\n"
    )
    text = read(root / "structure_analysis.json")
    assert text == json.dumps(analysis.model_dump(mode="json"), indent=2, ensure_ascii=True) + "\n"
    assert "Caf\\u00e9 bot" in text and '"inconsistency": "hidden"' in text


def test_failure_digest_ends_with_a_bare_dash_for_an_empty_last_item(tmp_path):
    analysis = s.FailureAnalysisSchema(diagnosed_issue_summary="bad sum", mechanism_class="logic",
                                       grounded_external_notes=["n1", ""], primary_warning="pw")
    c.materialize_failure_analysis_artifacts(tmp_path, analysis)
    md = read(tmp_path / ".kesmo_optimizer" / "failure_analysis.md")
    assert md.endswith("## Grounded External Notes\n\n- n1\n-\n")
    assert "pw" not in md
    assert '"primary_warning": "pw"' in read(tmp_path / ".kesmo_optimizer" / "failure_analysis.json")


def test_existing_directory_other_files_stay(tmp_path):
    root = tmp_path / ".kesmo_optimizer"
    root.mkdir()
    (root / "other.txt").write_text("keep")
    (root / "structure_analysis.md").write_text("old " * 1000)
    c.materialize_structure_analysis_artifacts(tmp_path, s.StructureAnalysisSchema())
    assert read(root / "other.txt") == "keep"
    assert read(root / "structure_analysis.md") == DEFAULT_STRUCTURE_MD


def test_none_analysis_fails_after_the_directory_is_made(tmp_path):
    with pytest.raises(AttributeError):
        c.materialize_failure_analysis_artifacts(tmp_path, None)
    assert os.listdir(tmp_path / ".kesmo_optimizer") == []


def test_unwritable_workspace_is_a_permission_error(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root ignores directory permissions")
    tmp_path.chmod(0o500)
    try:
        with pytest.raises(PermissionError) as err:
            c.materialize_structure_analysis_artifacts(tmp_path, s.StructureAnalysisSchema())
        assert err.value.filename == str(tmp_path / ".kesmo_optimizer")
    finally:
        tmp_path.chmod(0o700)


def test_a_directory_in_place_of_the_file_is_is_a_directory_error(tmp_path):
    (tmp_path / ".kesmo_optimizer" / "structure_analysis.md").mkdir(parents=True)
    with pytest.raises(IsADirectoryError) as err:
        c.materialize_structure_analysis_artifacts(tmp_path, s.StructureAnalysisSchema())
    assert err.value.filename == str(tmp_path / ".kesmo_optimizer" / "structure_analysis.md")
