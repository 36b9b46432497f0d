#include "core/py.hpp"
#include "core/registry.hpp"

NB_MODULE(utils, m) {
    kesmo::install_error_translators();
    kesmo::run_registrations(m);
}
