"""What a typed host sees: the stub of `components` against the live module, and `mypy --strict` on a host
script that uses `apis`, `schemas` and `components`; signatures and docstrings of the host's entry points."""

import ast
import dataclasses
import inspect
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from kesmo_agent_backend.optimizer import apis, components, schemas, utils

ROOT = Path(__file__).resolve().parent.parent
PKG_ROOT = os.environ.get("KESMO_PKG_ROOT") or str(ROOT / "src")
STUB = ROOT / "src" / "kesmo_agent_backend" / "optimizer" / "components.pyi"
OPERATIONS = ["explore", "review_anchor", "review_regression", "compact_memory", "report_optimization",
              "select_regression_environments"]


def stub_params(node):
    a = node.args
    first_default = len(a.args) - len(a.defaults)
    return [(p.arg, "positional", i >= first_default) for i, p in enumerate(a.args)] + [
        (p.arg, "keyword", d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]


def live_params(fn):
    try:
        parameters = inspect.signature(fn).parameters.values()
    except ValueError:  # a native function that carries only its text signature
        text = fn.__nb_signature__[0][0]
        params, kind = [], "positional"
        for piece in text[text.index("(") + 1:text.rindex(") ->")].split(", "):
            if piece == "*":
                kind = "keyword"
            else:
                params.append((piece.split(":")[0], kind, " = " in piece))
        return params
    kinds = {inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional", inspect.Parameter.KEYWORD_ONLY: "keyword"}
    return [(p.name, kinds[p.kind], p.default is not p.empty) for p in parameters]


STUB_SOURCES = {".components": components, ".schemas": schemas, ".utils": utils}


@pytest.mark.parametrize("module", [components, apis], ids=["components", "apis"])
def test_stub_matches_the_module(module):
    stub = STUB.with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    declared = set()
    for node in tree.body:
        if isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
            assert type(getattr(module, node.target.id)).__name__ == node.annotation.id, node.target.id
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # `import x as x` / `from m import x as x`: a name the stub re-exports must be the same object
            for alias in node.names:
                if alias.asname != alias.name.rpartition(".")[2]:
                    continue
                declared.add(alias.asname)
                if isinstance(node, ast.Import):
                    expected = sys.modules[alias.name]
                else:
                    source = STUB_SOURCES["." + node.module] if node.level else sys.modules[node.module]
                    expected = getattr(source, alias.name)
                assert getattr(module, alias.asname) is expected, alias.asname
        elif isinstance(node, ast.ClassDef):
            declared.add(node.name)
            fields = [f.name for f in dataclasses.fields(getattr(module, node.name))]
            assert [t.target.id for t in node.body if isinstance(t, ast.AnnAssign)] == fields, node.name
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            declared.add(node.name)
            live = getattr(module, node.name)
            assert inspect.iscoroutinefunction(live) == isinstance(node, ast.AsyncFunctionDef), node.name
            assert stub_params(node) == live_params(live), node.name
    if module is apis:
        # The operations look every name of their namespace up at call time: each one a host may rebind.
        assert {n for n in vars(apis) if not n.startswith("__")} <= declared
    else:
        public = {n for n, v in vars(components).items()
                  if not n.startswith("_") and getattr(v, "__module__", None) == components.__name__}
        assert public | {"DEFAULT_EXPLORE_MODEL"} <= declared
        # every name that the operations take from `components` is typed
        taken = {n for n, v in vars(apis).items() if getattr(v, "__module__", None) == components.__name__}
        assert taken <= declared


def test_stubtest_is_clean_on_the_four_modules(tmp_path):
    modules = [f"kesmo_agent_backend.optimizer.{m}" for m in ("schemas", "components", "apis", "utils")]
    env = {**os.environ, "MYPYPATH": str(STUB.parent.parent.parent), "PYTHONPATH": PKG_ROOT}
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull, *modules],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


HOST = '''
import asyncio
from pathlib import Path

from kesmo_agent_backend.optimizer import apis, components, schemas


async def explore_once(text: str) -> str:
    data = schemas.ExploreInputSchema.model_validate_json(text)
    output: schemas.ExploreOutputSchema = await apis.explore(data)
    return output.status


async def analyse(workspace: Path, prompt: str) -> str:
    result = await components._run_structure_analysis_agent(
        workspace_path=workspace, prompt=prompt, model=components.DEFAULT_EXPLORE_MODEL
    )
    return result.parse_error or result.structure_analysis.summary


def write(workspace: Path, analysis: schemas.FailureAnalysisSchema) -> None:
    components.materialize_failure_analysis_artifacts(workspace, analysis)
    components.materialize_grounding_artifacts(
        workspace, active_environment_summaries=[], active_environment_documents=[]
    )


apis.DEFAULT_EXPLORE_MODEL = "another-model"
print(asyncio.run(explore_once("{}")))
'''

# Mistakes that the stubs must let mypy catch (one per line).
MISTAKES = '''
from kesmo_agent_backend.optimizer import components, schemas

model: int = components.DEFAULT_EXPLORE_MODEL
components.materialize_explore_run_artifacts("ws", runs="not a list")
result = components.StructureAnalysisAgentResult(schemas.FailureAnalysisSchema())
'''


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)


def readme_host_snippets():
    """The Python blocks of the README's section on hosts, then those of the page on substitution, in order:
    the first is the snippet to run."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    start = text.index("\n## Using it from a host\n")
    section = text[start:text.index("\n## ", start + 1)]
    return python_blocks(section) + python_blocks((ROOT / "docs" / "substitution.md").read_text(encoding="utf-8"))


def test_mypy_strict_on_a_host_script_and_the_readme_examples(tmp_path):
    (tmp_path / "host.py").write_text(textwrap.dedent(HOST))
    (tmp_path / "mistakes.py").write_text(textwrap.dedent(MISTAKES))
    readme = [f"readme_{i}.py" for i, _ in enumerate(readme_host_snippets())]
    assert len(readme) == 2
    for name, code in zip(readme, readme_host_snippets()):
        (tmp_path / name).write_text(code)
    env = {**os.environ, "MYPYPATH": PKG_ROOT}
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "host.py", "mistakes.py", *readme],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert not [e for e in errors if not e.startswith("mistakes.py")], done.stdout + done.stderr
    assert sorted({int(e.split(":")[1]) for e in errors}) == [4, 5, 6], done.stdout + done.stderr


def test_readme_host_snippet_runs_as_written(tmp_path):
    # Against the demo's scripted model service: the snippet's explore turn fixes the example's pricing code.
    import demo
    from scripted_model_service import sdk_environment

    (tmp_path / "host.py").write_text(readme_host_snippets()[0])
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    service = demo.scripted_service()
    try:
        env = {k: v for k, v in {**os.environ, **sdk_environment(service)}.items() if v is not None}
        # the snippet's own switch must keep traces in; a proxy that answers nothing catches any that leave
        env.pop("OPENAI_AGENTS_DISABLE_TRACING")
        env.update(PYTHONPATH=PKG_ROOT, HTTPS_PROXY="http://127.0.0.1:9")
        done = subprocess.run([sys.executable, "host.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=300)
    finally:
        service.close()
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["applied ", "updated: agent/pricing.py"]
    assert service.remaining == 0 and service.unexpected == []
    fixed = (tmp_path / "explore-result" / "agent" / "pricing.py").read_text()
    assert "round(subtotal * (1 - discount_percent / 100), 2)" in fixed
    assert (tmp_path / "explore-result" / "agent" / "main.py").is_file()


# ---- signatures and docstrings ------------------------------------------------------------------------------


def test_entry_points_have_signatures_and_docstrings():
    for name in OPERATIONS:
        fn = getattr(apis, name)
        assert str(inspect.signature(fn)) == "(data)"
        assert fn.__doc__ and fn.__doc__.strip()
    assert str(inspect.signature(utils.materialize_code_snapshot)) == "(snapshot, directory)"
    assert str(inspect.signature(utils.rebuild_code_snapshot_from_workspace)) == "(snapshot, workspace)"
    assert str(inspect.signature(utils._normalize_relative_path)) == "(path)"
    for module in (apis, components, schemas, utils):
        assert module.__doc__ and module.__doc__.strip()


def test_utils_functions_still_take_their_arguments_by_name(tmp_path):
    snapshot = schemas.CodeSnapshot(root_path="r", files=[
        schemas.CodeFileEntry(path="a/b.txt", content="x", size_bytes=1, content_hash="h")])
    utils.materialize_code_snapshot(snapshot=snapshot, directory=tmp_path)
    rebuilt = utils.rebuild_code_snapshot_from_workspace(snapshot, workspace=tmp_path)
    assert [f.path for f in rebuilt.files] == ["a/b.txt"]
    assert utils._normalize_relative_path(path="a/./b") == "a/b"
    with pytest.raises(TypeError):
        utils.materialize_code_snapshot(snapshot)
