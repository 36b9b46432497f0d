/*
 * Holds only the docstring of `apis`; the operations add themselves through `Registration`
 * objects.
 */
#include "core/module.hpp"

// `attr` reads the model as an agent is started, so a rebinding reaches even a review already
// under way.
KESMO_MODULE_DOC(apis,
                 "The six operations of the optimizer. A host awaits them on its own asyncio loop; each takes one\n"
                 "input record (`data`) from `schemas` and returns one output record, with failures reported in\n"
                 "that record. The operations look the names they use up in this module at call time: rebinding\n"
                 "`DEFAULT_EXPLORE_MODEL` here changes the model that the next agent runs request.")
