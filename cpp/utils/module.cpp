#include "core/module.hpp"

KESMO_MODULE_DOC(utils,
                 "Code snapshots on disk: write a snapshot's files under a directory, and read a workspace back\n"
                 "into a snapshot with a change status per file.")
