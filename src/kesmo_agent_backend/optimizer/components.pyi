# Type stubs of the compiled module `components`: the public names and the names the operations call (the
# default model, the agent result records, the agent runners, the prompt builders, the artifact writers).
# The module's other internal helpers are left out.

from os import PathLike
from typing import Any

from .schemas import (
    ActiveEnvironmentDocumentSchema,
    ActiveEnvironmentSummarySchema,
    CodeSnapshot,
    ExploreDiagnosisSchema,
    ExploreInputSchema,
    FailureAnalysisSchema,
    MemoryCompactionInputSchema,
    MemoryCompactionOutputSchema,
    OptimizationReportInputSchema,
    OptimizationReportOutputSchema,
    RegressionTargetSelectionInputSchema,
    RegressionTargetSelectionOutputSchema,
    ReviewAnchorInputSchema,
    ReviewAnchorOutputSchema,
    ReviewRegressionInputSchema,
    ReviewRegressionOutputSchema,
    SimulatorGroundingSchema,
    StructureAnalysisSchema,
)

_Path = str | PathLike[str]
_Runs = list[dict[str, Any]]

DEFAULT_EXPLORE_MODEL: str

# ---- agent result records: the parsed answer, and the error text that made it unusable ("" when usable) ----

class ExploreDiagnosisAgentResult:
    diagnosis: ExploreDiagnosisSchema
    parse_error: str
    def __init__(self, diagnosis: ExploreDiagnosisSchema, parse_error: str = "") -> None: ...

class FailureAnalysisAgentResult:
    analysis: FailureAnalysisSchema
    parse_error: str
    def __init__(self, analysis: FailureAnalysisSchema, parse_error: str = "") -> None: ...

class StructureAnalysisAgentResult:
    structure_analysis: StructureAnalysisSchema
    parse_error: str
    def __init__(self, structure_analysis: StructureAnalysisSchema, parse_error: str = "") -> None: ...

class RegressionTargetSelectionAgentResult:
    selection: RegressionTargetSelectionOutputSchema
    parse_error: str
    def __init__(self, selection: RegressionTargetSelectionOutputSchema, parse_error: str = "") -> None: ...

class ReviewRegressionAgentResult:
    review: ReviewRegressionOutputSchema
    parse_error: str
    def __init__(self, review: ReviewRegressionOutputSchema, parse_error: str = "") -> None: ...

class OptimizationReportAgentResult:
    report: OptimizationReportOutputSchema
    parse_error: str
    def __init__(self, report: OptimizationReportOutputSchema, parse_error: str = "") -> None: ...

# ---- prompt builders ----------------------------------------------------------------------------------------

def _build_explore_structure_analysis_prompt(data: ExploreInputSchema) -> str: ...
def _build_failure_analysis_prompt(data: ExploreInputSchema, structure_analysis: StructureAnalysisSchema) -> str: ...
def _build_explore_diagnosis_prompt(
    data: ExploreInputSchema, structure_analysis: StructureAnalysisSchema, failure_analysis: FailureAnalysisSchema
) -> str: ...
def _build_explore_implementation_prompt(
    data: ExploreInputSchema,
    diagnosis: ExploreDiagnosisSchema,
    structure_analysis: StructureAnalysisSchema,
    failure_analysis: FailureAnalysisSchema,
) -> str: ...
def _build_review_anchor_prompt(data: ReviewAnchorInputSchema, structure_analysis: StructureAnalysisSchema) -> str: ...
def _build_review_regression_prompt(data: ReviewRegressionInputSchema) -> str: ...
def _build_memory_compaction_prompt(data: MemoryCompactionInputSchema) -> str: ...
def _build_optimization_report_prompt(data: OptimizationReportInputSchema) -> str: ...
def _build_regression_target_selection_prompt(data: RegressionTargetSelectionInputSchema) -> str: ...

# ---- agent runners: every argument by keyword; errors of the agent run itself pass to the caller ----------

async def _run_structure_analysis_agent(
    *, workspace_path: _Path, prompt: str, model: str = ...
) -> StructureAnalysisAgentResult: ...
async def _run_failure_analysis_agent(*, prompt: str, model: str = ...) -> FailureAnalysisAgentResult: ...
async def _run_explore_diagnosis_agent(
    *, workspace_path: _Path, prompt: str, model: str = ...
) -> ExploreDiagnosisAgentResult: ...
async def _run_editing_agent(*, workspace_path: _Path, prompt: str, model: str = ...) -> str: ...
async def _run_review_anchor_agent(
    *, workspace_path: _Path, prompt: str, model: str = ...
) -> ReviewAnchorOutputSchema: ...
async def _run_review_regression_agent(
    *, workspace_path: _Path, prompt: str, model: str = ...
) -> ReviewRegressionAgentResult: ...
async def _run_regression_target_selection_agent(
    *, workspace_path: _Path, prompt: str, model: str = ...
) -> RegressionTargetSelectionAgentResult: ...
async def _run_memory_compaction_agent(*, prompt: str, model: str = ...) -> MemoryCompactionOutputSchema: ...
async def _run_optimization_report_agent(*, prompt: str, model: str = ...) -> OptimizationReportAgentResult: ...

# ---- artifact writers: files under `.kesmo_optimizer/` of a workspace ------------------------------------------

def materialize_explore_run_artifacts(workspace_path: _Path, runs: _Runs) -> None: ...
def materialize_review_anchor_run_artifacts(workspace_path: _Path, *, runs_before: _Runs, runs_after: _Runs) -> None: ...
def materialize_review_regression_run_artifacts(
    workspace_path: _Path,
    *,
    anchor_runs_before: _Runs,
    anchor_runs_after: _Runs,
    regression_runs_before: _Runs,
    regression_runs_after: _Runs,
) -> None: ...
def materialize_review_code_artifacts(
    workspace_path: _Path, *, original_snapshot: CodeSnapshot, new_snapshot: CodeSnapshot
) -> None: ...
def materialize_grounding_artifacts(
    workspace_path: _Path,
    *,
    simulator_grounding: SimulatorGroundingSchema | None = None,
    active_environment_summaries: list[ActiveEnvironmentSummarySchema],
    active_environment_documents: list[ActiveEnvironmentDocumentSchema],
) -> None: ...
def materialize_structure_analysis_artifacts(workspace_path: _Path, structure_analysis: StructureAnalysisSchema) -> None: ...
def materialize_failure_analysis_artifacts(workspace_path: _Path, failure_analysis: FailureAnalysisSchema) -> None: ...
