#include "core/module.hpp"

KESMO_MODULE(schemas)
