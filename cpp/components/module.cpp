#include "core/module.hpp"

KESMO_MODULE_DOC(components,
                 "Building blocks of the operations: agent execution (read-only shell, patch editor, agent runners\n"
                 "and their result records), run-evidence serialization, run artifacts and prompts.")
