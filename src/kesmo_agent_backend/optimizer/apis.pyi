# Type stubs of the operations: each takes one input record and returns one output record.
#
# The operations look up every name below in this module's namespace at the moment they use it, so a host
# may rebind any of them (`apis._run_editing_agent = my_runner`) and the next call uses the new binding.

import asyncio as asyncio
import subprocess as subprocess
import tempfile as tempfile
from collections.abc import Iterable as Iterable
from os import PathLike
from pathlib import Path as Path
from typing import Any

from .components import (
    DEFAULT_EXPLORE_MODEL as DEFAULT_EXPLORE_MODEL,
    _build_explore_diagnosis_prompt as _build_explore_diagnosis_prompt,
    _build_explore_implementation_prompt as _build_explore_implementation_prompt,
    _build_explore_structure_analysis_prompt as _build_explore_structure_analysis_prompt,
    _build_failure_analysis_prompt as _build_failure_analysis_prompt,
    _build_memory_compaction_prompt as _build_memory_compaction_prompt,
    _build_optimization_report_prompt as _build_optimization_report_prompt,
    _build_regression_target_selection_prompt as _build_regression_target_selection_prompt,
    _build_review_anchor_prompt as _build_review_anchor_prompt,
    _build_review_regression_prompt as _build_review_regression_prompt,
    _run_editing_agent as _run_editing_agent,
    _run_explore_diagnosis_agent as _run_explore_diagnosis_agent,
    _run_failure_analysis_agent as _run_failure_analysis_agent,
    _run_memory_compaction_agent as _run_memory_compaction_agent,
    _run_optimization_report_agent as _run_optimization_report_agent,
    _run_regression_target_selection_agent as _run_regression_target_selection_agent,
    _run_review_anchor_agent as _run_review_anchor_agent,
    _run_review_regression_agent as _run_review_regression_agent,
    _run_structure_analysis_agent as _run_structure_analysis_agent,
    materialize_explore_run_artifacts as materialize_explore_run_artifacts,
    materialize_failure_analysis_artifacts as materialize_failure_analysis_artifacts,
    materialize_grounding_artifacts as materialize_grounding_artifacts,
    materialize_review_anchor_run_artifacts as materialize_review_anchor_run_artifacts,
    materialize_review_code_artifacts as materialize_review_code_artifacts,
    materialize_review_regression_run_artifacts as materialize_review_regression_run_artifacts,
    materialize_structure_analysis_artifacts as materialize_structure_analysis_artifacts,
)
from .schemas import (
    CodeSnapshot,
    ExploreDiagnosisSchema as ExploreDiagnosisSchema,
    ExploreInputSchema as ExploreInputSchema,
    ExploreOutputSchema as ExploreOutputSchema,
    MemoryCompactionInputSchema as MemoryCompactionInputSchema,
    MemoryCompactionOutputSchema as MemoryCompactionOutputSchema,
    OptimizationReportInputSchema as OptimizationReportInputSchema,
    OptimizationReportOutputSchema as OptimizationReportOutputSchema,
    RegressionTargetSelectionInputSchema as RegressionTargetSelectionInputSchema,
    RegressionTargetSelectionOutputSchema as RegressionTargetSelectionOutputSchema,
    ReviewAnchorInputSchema as ReviewAnchorInputSchema,
    ReviewAnchorOutputSchema as ReviewAnchorOutputSchema,
    ReviewRegressionInputSchema as ReviewRegressionInputSchema,
    ReviewRegressionOutputSchema as ReviewRegressionOutputSchema,
)
from .utils import (
    materialize_code_snapshot as materialize_code_snapshot,
    rebuild_code_snapshot_from_workspace as rebuild_code_snapshot_from_workspace,
)

# ---- the module's own helpers: semantic checks, targeting back-fill, the simulator check ------------------

def _normalize_target_tokens(items: Iterable[str]) -> set[str]: ...
def _structure_analysis_semantic_error(structure_analysis: object) -> str: ...
def _diagnosis_semantic_error(data: ExploreInputSchema, diagnosis: ExploreDiagnosisSchema) -> str: ...
def _batch_environment_paths_from_runs(runs: list[dict[str, Any]]) -> list[str]: ...
def _backfill_diagnosis_batch_targeting(
    data: ExploreInputSchema, diagnosis: ExploreDiagnosisSchema
) -> ExploreDiagnosisSchema: ...
def _backfill_review_anchor_targeting(
    data: ReviewAnchorInputSchema, output: ReviewAnchorOutputSchema
) -> ReviewAnchorOutputSchema: ...
def _snapshot_changed_simulator_files(snapshot: CodeSnapshot) -> list[str]: ...
def _run_workspace_simulator_check(workspace_path: str | PathLike[str]) -> tuple[bool, str]: ...

# ---- the operations -----------------------------------------------------------------------------------------

async def explore(data: ExploreInputSchema) -> ExploreOutputSchema: ...
async def review_anchor(data: ReviewAnchorInputSchema) -> ReviewAnchorOutputSchema: ...
async def review_regression(data: ReviewRegressionInputSchema) -> ReviewRegressionOutputSchema: ...
async def compact_memory(data: MemoryCompactionInputSchema) -> MemoryCompactionOutputSchema: ...
async def report_optimization(data: OptimizationReportInputSchema) -> OptimizationReportOutputSchema: ...
async def select_regression_environments(
    data: RegressionTargetSelectionInputSchema,
) -> RegressionTargetSelectionOutputSchema: ...
