// Names that the module's functions look up in the module namespace when they run, as Python module
// functions find their globals: a host or a test that rebinds `_serialize_runs` (say) on the module gets its
// own function called by every prompt builder and writer that uses it. While a name still holds the object
// the module bound when it was loaded, callers take their direct C++ path instead of a Python call.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace kesmo::components {

namespace nb = nanobind;

enum class Name : int {
    // run-evidence serialization
    TruncateText,
    ValueForPrompt,
    GetRunField,
    ExtractSerializedValue,
    FormatFailureSummary,
    SummarizeComponentTraces,
    SummarizeUsage,
    SerializeEvaluatorResults,
    SummarizeEvaluatorOutcomes,
    InferRunSymptomSummary,
    NormalizeRunSummary,
    SerializeRuns,
    SerializeOptimizerScope,
    PartitionRunsByPaths,
    SerializeBatchTargetingContext,
    SerializeSkippedFiles,
    SerializeMemoryContext,
    SerializeMemoryManagedSections,
    SerializeStructureAnalysis,
    SerializeFailureAnalysis,
    SerializeGroundedExternalNotes,
    StructureAnalysisWorkspaceHint,
    GroundingWorkspaceHint,
    SimulatorSourceWorkspaceHint,
    SourcePriorityPolicy,
    EnvironmentInterpretationPolicy,
    ProductBoundaryPolicy,
    CapabilityAuthenticityPolicy,
    ShortcutAndRebrandingPolicy,
    MemoryConsumptionPolicy,
    MemoryWritingPolicy,
    PathAndScopePolicy,
    SkippedFileUncertaintyPolicy,
    ImplementationVerificationPrinciples,
    SimulatorCompatibilityPolicy,
    InconsistencyOutputPolicy,
    SnapshotHasSimulatorSource,
    RunArtifactHint,
    // run artifacts
    BuildActivePathSummary,
    SafeArtifactName,
    RenderRunSummaryMarkdown,
    MaterializeRunArtifacts,
    MaterializeReviewAnchorRunArtifacts,
    RenderCodeDiffMarkdown,
    // imported names and constants
    Json,
    UnifiedDiff,
    PathType,
    MaterializeCodeSnapshot,
    MaxFileListEntries,
    Count
};

// What `name` is bound to in the module namespace right now; a name deleted from the module raises
// NameError, as a Python global does.
nb::object current(Name name);

// The object bound to `name` right now when it is not what the module bound when it was loaded; an invalid
// object otherwise (also while the module is still being loaded).
nb::object substituted(Name name);

// `name(args...)` with positional arguments, found in the namespace now: `native(args...)` while the name
// holds the module's own function.
template <typename Native, typename... Args>
nb::object call_positional(Name name, Native &&native, const Args &...args) {
    if (nb::object f = substituted(name); f.is_valid()) return f(args...);
    return std::forward<Native>(native)(args...);
}

}  // namespace kesmo::components
