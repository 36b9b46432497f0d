import os
import subprocess
import sys

import pydantic
import pytest

from kesmo_agent_backend.optimizer import schemas

CLASS_ORDER = [
    "CodeFileStatus", "SkippedFileReason", "CodeFileEntry", "SkippedFileEntry", "CodeSnapshotCaptureConfig",
    "CodeSnapshotSummary", "CodeSnapshot", "MemoryDocumentSchema", "MemoryStructuredBulletSchema",
    "MemoryStructuredSectionSchema", "TagRecordSchema", "MemoryContextSchema", "OptimizerScopeSchema",
    "GroundingArtifactSchema", "ActiveEnvironmentSummarySchema", "ActiveEnvironmentDocumentSchema",
    "SimulatorSummarySchema", "SimulatorGroundingSchema", "MemoryUpdateProposalSchema", "MemoryManagedSectionSchema",
    "MemoryCompactionInputSchema", "MemoryCompactionOutputSchema", "ExploreCandidatePlanSchema",
    "ExploreDiagnosisSchema", "FailureAnalysisSchema", "StructureAnalysisSchema", "ExploreInputSchema",
    "ExploreOutputSchema", "ReviewAnchorInputSchema", "AnchorEnvironmentOutcomeSummarySchema",
    "AnchorOutcomeSummarySchema", "RegressionEnvironmentOutcomeSummarySchema", "RegressionOutcomeSummarySchema",
    "OptimizationReportEnvironmentDeltaSchema", "OptimizationReportChangeSchema", "OptimizationReportChangeTitleSchema",
    "OptimizationReportInputSchema", "OptimizationReportOutputSchema", "RegressionTargetSelectionInputSchema",
    "RegressionTargetSelectionSchema", "RegressionTargetSelectionOutputSchema", "ReviewSignalsSchema",
    "ReviewDecisionOutputSchema", "ReviewAnchorOutputSchema", "ReviewRegressionInputSchema",
    "ReviewRegressionOutputSchema", "OptimizeResultSchema",
]

MODULE = "kesmo_agent_backend.optimizer.schemas"


def test_module_defines_the_classes_in_order_and_nothing_else():
    public = [name for name in vars(schemas) if not name.startswith("__")]
    assert public == ["StrEnum", "Any", "BaseModel", "Field", "model_validator"] + CLASS_ORDER
    assert schemas.__name__ == MODULE


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_every_class_is_complete_and_named_for_the_module(name):
    cls = getattr(schemas, name)
    assert cls.__module__ == MODULE
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert cls.__doc__ is None
    if issubclass(cls, pydantic.BaseModel):
        assert cls.__pydantic_complete__
        assert cls.__pydantic_parent_namespace__ is None
    else:
        assert issubclass(cls, schemas.StrEnum)


def test_class_bases():
    enums = {"CodeFileStatus", "SkippedFileReason"}
    for name in CLASS_ORDER:
        cls = getattr(schemas, name)
        if name in enums:
            expected = schemas.StrEnum
        elif name in ("ReviewAnchorOutputSchema", "ReviewRegressionOutputSchema"):
            expected = schemas.ReviewDecisionOutputSchema
        else:
            expected = pydantic.BaseModel
        assert cls.__bases__ == (expected,), name


HOST_LOCALS = """
import pydantic
from kesmo_agent_backend.optimizer import schemas

def host():
    CodeFileStatus = str
    MemoryStructuredSectionSchema = dict
    MemoryStructuredBulletSchema = dict
    try:
        schemas.CodeFileEntry(path="a", content="", size_bytes=0, content_hash="h", status="UNCHANGED")
    except pydantic.ValidationError:
        pass
    else:
        raise SystemExit("a local name changed the status field's type")
    doc = schemas.MemoryDocumentSchema(scope="agent", path="p", managed_sections=[{"header": "h"}])
    assert type(doc.managed_sections[0]) is schemas.MemoryStructuredSectionSchema, type(doc.managed_sections[0])

host()
print("ok")
"""


def test_host_local_names_cannot_change_field_types():
    # A fresh interpreter, so that the records are first used from inside the host's function.
    root = os.path.dirname(os.path.dirname(os.path.dirname(schemas.__file__)))
    env = dict(os.environ, PYTHONPATH=root)
    out = subprocess.run([sys.executable, "-c", HOST_LOCALS], capture_output=True, text=True, check=False, env=env)
    assert out.returncode == 0, out.stderr + out.stdout
    assert out.stdout.strip() == "ok"
