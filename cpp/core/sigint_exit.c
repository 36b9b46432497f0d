/* The interpreter's note that its main program ended by an unhandled KeyboardInterrupt, after which it ends the
   process by SIGINT (core/gil.cpp keeps it across the host's end). The note lives in the runtime's own state,
   which only its internal headers describe, in C: so this file is C, built against the host's interpreter. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_runtime.h>

int kesmo_sigint_exit_noted(void) {
    return _PyRuntime.signals.unhandled_keyboard_interrupt != 0;
}

void kesmo_note_sigint_exit(void) {
    _PyRuntime.signals.unhandled_keyboard_interrupt = 1;
}
