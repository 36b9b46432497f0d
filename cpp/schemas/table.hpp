// The declarative form of the data model: every class of `schemas` as a row (name, base, fields, validator),
// every field as a row (name, annotation text, default or default factory, bound). `builder.cpp` turns the
// rows into Pydantic classes when the module loads; `records.cpp` holds the rows.
#pragma once

#include <nanobind/nanobind.h>

#include <span>

namespace kesmo::schemas {

inline constexpr const char *kModuleName = "kesmo_agent_backend.optimizer.schemas";

// How a field gets its value when the input leaves it out.
enum class Default : unsigned char {
    kRequired,   // no default
    kText,       // the text in `arg` ("" when null)
    kInt,        // the number in `number`
    kTrue,
    kFalse,
    kNone,
    kMember,     // the enumeration member named `arg` of the class named by the annotation
    kNewList,    // default_factory=list
    kNewDict,    // default_factory=dict
    kNewRecord,  // default_factory=<the record class named by the annotation>
    kFactory,    // default_factory=<the builder function named by `arg`, see builder.cpp>
};

// Numeric bounds of whole-number fields (`Field(ge=...)` / `Field(gt=...)`).
enum class Bound : unsigned char { kNone, kGe0, kGe1, kGt0 };

struct FieldRow {
    const char *name;
    const char *annotation;
    Default def = Default::kRequired;
    const char *arg = nullptr;
    long number = 0;
    Bound bound = Bound::kNone;
};

struct MemberRow {
    const char *name;
    const char *value;
};

// The after-model validators a class can declare.
enum class Validator : unsigned char {
    kNone,
    kValidateUniquePaths,
    kPopulateStatusCompaction,
    kPopulateStatusSelection,
    kPopulateStatusReview,
};

struct ClassRow {
    const char *name;
    const char *base;  // "StrEnum", "BaseModel" or a class defined earlier in the table
    std::span<const FieldRow> fields;
    std::span<const MemberRow> members;
    Validator validator = Validator::kNone;
};

// The table, in definition order (records.cpp).
std::span<const ClassRow> class_table();

// Builds every class of the table into `m` (builder.cpp).
void build_classes(nanobind::module_ &m);

// The after-model validator named by `v` as an object `model_validator(mode="after")` accepts, and its
// attribute name (validators.cpp).
nanobind::object make_validator(Validator v, nanobind::handle module);
const char *validator_name(Validator v);

// A default factory function by name (validators.cpp): "excluded_path_parts", "zero_snapshot_summary".
nanobind::object make_factory(const char *name, nanobind::handle module);

}  // namespace kesmo::schemas
