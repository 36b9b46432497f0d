/* The interpreter's note that its main program ended by an unhandled KeyboardInterrupt, after which it ends the
   process by SIGINT (core/gil.cpp keeps it across the host's end). The note lives in the runtime's own state,
   which only its internal headers describe, in C: so this file is C, built against the host's interpreter. That
   state's layout is the build's own: under an interpreter of another release than the one built against, the note
   is neither read nor written (the host then exits as the interpreter leaves it). */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_runtime.h>

static int built_against_this_interpreter(void) {
    return Py_Version == PY_VERSION_HEX;
}

int kesmo_sigint_exit_noted(void) {
    return built_against_this_interpreter() && _PyRuntime.signals.unhandled_keyboard_interrupt != 0;
}

void kesmo_note_sigint_exit(void) {
    if (built_against_this_interpreter()) _PyRuntime.signals.unhandled_keyboard_interrupt = 1;
}
