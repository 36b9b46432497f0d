# Type stubs of the operations: each takes one input record and returns one output record.
from .schemas import (
    ExploreInputSchema,
    ExploreOutputSchema,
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
)

DEFAULT_EXPLORE_MODEL: str

async def explore(data: ExploreInputSchema) -> ExploreOutputSchema: ...
async def review_anchor(data: ReviewAnchorInputSchema) -> ReviewAnchorOutputSchema: ...
async def review_regression(data: ReviewRegressionInputSchema) -> ReviewRegressionOutputSchema: ...
async def compact_memory(data: MemoryCompactionInputSchema) -> MemoryCompactionOutputSchema: ...
async def report_optimization(data: OptimizationReportInputSchema) -> OptimizationReportOutputSchema: ...
async def select_regression_environments(
    data: RegressionTargetSelectionInputSchema,
) -> RegressionTargetSelectionOutputSchema: ...
