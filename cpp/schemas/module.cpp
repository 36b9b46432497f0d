/*
 * Gives the schemas module its doc text through one macro.
 */
#include "core/module.hpp"

KESMO_MODULE_DOC(schemas,
                 "The data model of the optimizer: Pydantic 2 records of every operation's input and output and of\n"
                 "their parts.")
