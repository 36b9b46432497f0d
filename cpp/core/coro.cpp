// The Python side of the coroutine bridge: the coroutine object that drives a C++ frame (send, throw,
// close, am_send, garbage collection) and the callable that marks coroutine functions.
//
// The driver follows CPython's own generator code for `yield from`: while the frame waits on an awaitable
// the object delegates every send/throw to that awaitable's iterator and resumes the frame only when the
// iterator has returned or raised.
#include "core/coro.hpp"

#include <new>

namespace kesmo {

using namespace nb::literals;

namespace {

std::size_t g_live_frames = 0;

enum class State : unsigned char { Created, Suspended, Running, Finished };

struct CoroObject {
    PyObject ob_base;
    detail::CoroHandle frame;  // null once finished or closed
    PyObject *inner;           // iterator the frame is suspended on
    PyObject *name;
    PyObject *qualname;
    PyObject *weakreflist;
    State state;
};

PyTypeObject *coro_type();

CoroObject *as_coro(PyObject *self) {
    return reinterpret_cast<CoroObject *>(self);
}

// An interned string, created once and never freed.
PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) raise_python_error();
    return s;
}

PyObject *str_close() {
    static PyObject *s = interned("close");
    return s;
}
PyObject *str_throw() {
    static PyObject *s = interned("throw");
    return s;
}
PyObject *str_cr_await() {
    static PyObject *s = interned("cr_await");
    return s;
}
PyObject *str_coroutine() {
    static PyObject *s = interned("coroutine");
    return s;
}

// ---- small helpers --------------------------------------------------------------------------------------

// Raises StopIteration carrying `value` (built explicitly so that a tuple or an exception stays whole).
void set_stop_iteration(PyObject *value) {
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (stop) PyErr_SetRaisedException(stop);
}

// Result of a send/throw as a method call would give it.
PyObject *method_result(PySendResult status, PyObject *result) {
    if (status == PYGEN_NEXT) return result;
    if (status == PYGEN_RETURN) {
        if (result == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else
            set_stop_iteration(result);
        Py_DECREF(result);
    }
    return nullptr;
}

PySendResult fail(PyObject *type, const char *message, PyObject **out) {
    PyErr_SetString(type, message);
    *out = nullptr;
    return PYGEN_ERROR;
}

// `iter.close()` if it has one (like closing the subiterator of `yield from`); -1 with an error set.
int close_iter(PyObject *iter) {
    PyObject *meth = nullptr;
    if (_PyObject_LookupAttr(iter, str_close(), &meth) < 0) {
        PyErr_WriteUnraisable(iter);
        return 0;
    }
    if (!meth) return 0;
    PyObject *r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// Destroys the C++ frame: destructors of its locals and parameters run (they may call Python).
void destroy_frame(CoroObject *c) {
    detail::CoroHandle frame = std::exchange(c->frame, {});
    c->state = State::Finished;
    if (frame) frame.destroy();
}

// The frame has run to its end: take its result or error, free it.
PySendResult finish(CoroObject *c, PyObject **out) {
    detail::CoroPromise &p = c->frame.promise();
    PyObject *result = std::exchange(p.result, nullptr);
    PyObject *error = std::exchange(p.error, nullptr);
    destroy_frame(c);
    if (error) {
        Py_XDECREF(result);
        if (PyErr_GivenExceptionMatches(error, PyExc_StopIteration)) {
            // Like PEP 479: a StopIteration leaving the body would end the awaiting code silently.
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyObject *wrapped = PyErr_GetRaisedException();
            PyException_SetCause(wrapped, Py_NewRef(error));
            PyException_SetContext(wrapped, error);
            PyErr_SetRaisedException(wrapped);
        } else {
            PyErr_SetRaisedException(error);
        }
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = result ? result : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Resumes the frame with the outcome of its last await (`value` or `exc`, owned; both null at the start)
// and runs it until it yields a future up (NEXT), returns or raises.
PySendResult resume(CoroObject *c, PyObject *value, PyObject *exc, PyObject **out) {
    for (;;) {
        detail::CoroPromise &p = c->frame.promise();
        Py_XSETREF(p.value, value);
        Py_XSETREF(p.exc, exc);
        c->state = State::Running;
        c->frame.resume();
        if (c->frame.done()) return finish(c, out);
        c->inner = std::exchange(p.await_iter, nullptr);
        // First step of the delegation, like `yield from`'s first next().
        PyObject *r = nullptr;
        PySendResult status = PyIter_Send(c->inner, Py_None, &r);
        c->state = State::Suspended;
        if (status == PYGEN_NEXT) {
            *out = r;
            return status;
        }
        Py_CLEAR(c->inner);
        if (status == PYGEN_RETURN) {
            value = r;
            exc = nullptr;
        } else {
            value = nullptr;
            exc = PyErr_GetRaisedException();
        }
    }
}

// The outcome of a delegated call: the iterator yielded (pass up), returned or raised (resume the frame).
PySendResult after_delegate(CoroObject *c, PyObject *r, PyObject **out) {
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    Py_CLEAR(c->inner);
    PyObject *value = nullptr;
    if (_PyGen_FetchStopIterationValue(&value) == 0) return resume(c, value, nullptr, out);
    return resume(c, nullptr, PyErr_GetRaisedException(), out);
}

// ---- the coroutine protocol -----------------------------------------------------------------------------

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    CoroObject *c = as_coro(self);
    switch (c->state) {
        case State::Running:
            return fail(PyExc_ValueError, "coroutine already executing", out);
        case State::Finished:
            return fail(PyExc_RuntimeError, "cannot reuse already awaited coroutine", out);
        case State::Created:
            if (arg != Py_None)
                return fail(PyExc_TypeError, "can't send non-None value to a just-started coroutine", out);
            return resume(c, nullptr, nullptr, out);
        case State::Suspended:
            // Only the collector's clearing of an unreachable, already finalized object leaves no iterator.
            if (!c->inner) return fail(PyExc_RuntimeError, "cannot reuse already awaited coroutine", out);
            break;
    }
    c->state = State::Running;
    PyObject *r = nullptr;
    PySendResult status = PyIter_Send(c->inner, arg, &r);
    c->state = State::Suspended;
    if (status == PYGEN_NEXT) {
        *out = r;
        return status;
    }
    Py_CLEAR(c->inner);
    if (status == PYGEN_RETURN) return resume(c, r, nullptr, out);
    return resume(c, nullptr, PyErr_GetRaisedException(), out);
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *r = nullptr;
    PySendResult status = coro_am_send(self, arg, &r);
    return method_result(status, r);
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *r = nullptr;
    PySendResult status = coro_am_send(self, Py_None, &r);
    if (status == PYGEN_RETURN) {
        // A None result ends the iteration without an exception object, like a generator.
        if (r != Py_None) set_stop_iteration(r);
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

// The exception instance `throw(typ[, val[, tb]])` raises, checked like generators check it; null with an
// error set when the arguments are not an exception.
PyObject *thrown_exception(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(typ)) {
        PyErr_NormalizeException(&typ, &val, &tb);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            Py_DECREF(typ);
            Py_XDECREF(val);
            Py_XDECREF(tb);
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        Py_XSETREF(val, typ);
        typ = Py_NewRef(PyExceptionInstance_Class(typ));
        if (!tb) tb = PyException_GetTraceback(val);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        Py_DECREF(typ);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        return nullptr;
    }
    PyErr_Restore(typ, val, tb);
    return PyErr_GetRaisedException();
}

// throw(exc) / throw(type[, value[, traceback]]), as generators do it.
PySendResult throw_impl(CoroObject *c, PyObject *const *args, Py_ssize_t nargs, PyObject **out) {
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : nullptr;
    PyObject *tb = nargs > 2 ? args[2] : nullptr;
    *out = nullptr;
    if (c->state == State::Running) return fail(PyExc_ValueError, "coroutine already executing", out);

    if (c->state == State::Suspended && c->inner) {
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            c->state = State::Running;
            int err = close_iter(c->inner);
            c->state = State::Suspended;
            Py_CLEAR(c->inner);
            PyObject *exc = err < 0 ? nullptr : thrown_exception(typ, val, tb);
            return resume(c, nullptr, exc ? exc : PyErr_GetRaisedException(), out);
        }
        PyObject *meth = nullptr;
        if (_PyObject_LookupAttr(c->inner, str_throw(), &meth) < 0) return PYGEN_ERROR;
        if (meth) {
            c->state = State::Running;
            PyObject *r = PyObject_Vectorcall(meth, args, static_cast<size_t>(nargs), nullptr);
            c->state = State::Suspended;
            Py_DECREF(meth);
            return after_delegate(c, r, out);
        }
        // No `throw` on the iterator: raise the exception where the frame waits (the iterator is dropped,
        // unless the arguments are refused and the coroutine stays as it was).
        PyObject *exc = thrown_exception(typ, val, tb);
        if (!exc) return PYGEN_ERROR;
        Py_CLEAR(c->inner);
        return resume(c, nullptr, exc, out);
    }

    PyObject *exc = thrown_exception(typ, val, tb);
    if (!exc) return PYGEN_ERROR;
    if (c->state == State::Finished) {
        Py_DECREF(exc);
        return fail(PyExc_RuntimeError, "cannot reuse already awaited coroutine", out);
    }
    // Not started yet: raised before the first statement, so nothing of the body runs.
    Py_XSETREF(c->frame.promise().error, exc);
    return finish(c, out);
}

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        if (nargs < 1)
            PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        else
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    PyObject *r = nullptr;
    PySendResult status = throw_impl(as_coro(self), args, nargs, &r);
    return method_result(status, r);
}

PyObject *coro_close(PyObject *self, PyObject *) {
    CoroObject *c = as_coro(self);
    if (c->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!c->frame) Py_RETURN_NONE;
    PyObject *err = nullptr;
    if (c->inner) {
        c->state = State::Running;
        if (close_iter(c->inner) < 0) err = PyErr_GetRaisedException();
        Py_CLEAR(c->inner);
    }
    // What GeneratorExit does to a Python frame, destroying does to a C++ one: destructors run.
    destroy_frame(c);
    if (err) {
        PyErr_SetRaisedException(err);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A second `await` of a coroutine that is suspended in another awaiter's `await` would steal the results
// meant for the first one: refuse it where it is written, as the interpreter does for its own coroutines.
bool being_awaited(PyObject *awaitable) {
    if (Py_IS_TYPE(awaitable, coro_type())) return as_coro(awaitable)->inner != nullptr;
    PyObject *yf = nullptr;
    if (_PyObject_LookupAttr(awaitable, str_cr_await(), &yf) < 0) raise_python_error();
    bool awaited = yf && yf != Py_None;
    Py_XDECREF(yf);
    return awaited;
}

void refuse_second_await() {
    raise(PyExc_RuntimeError, "coroutine is being awaited already");
}

PyObject *coro_await(PyObject *self) {
    if (as_coro(self)->inner) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

// ---- attributes -----------------------------------------------------------------------------------------

PyObject *get_name(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    return Py_NewRef(c->name ? c->name : str_coroutine());
}

PyObject *get_qualname(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    return Py_NewRef(c->qualname ? c->qualname : c->name ? c->name : str_coroutine());
}

int set_str(PyObject **slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject *self, PyObject *value, void *) {
    return set_str(&as_coro(self)->name, value, "__name__");
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_str(&as_coro(self)->qualname, value, "__qualname__");
}

PyObject *get_await(PyObject *self, void *) {
    CoroObject *c = as_coro(self);
    return Py_NewRef(c->inner ? c->inner : Py_None);
}

PyObject *get_running(PyObject *self, void *) {
    return PyBool_FromLong(as_coro(self)->state == State::Running);
}

PyObject *get_suspended(PyObject *self, void *) {
    return PyBool_FromLong(as_coro(self)->state == State::Suspended);
}

PyObject *coro_repr(PyObject *self) {
    nb::object q = nb::steal(get_qualname(self, nullptr));
    return PyUnicode_FromFormat("<coroutine object %U at %p>", q.ptr(), self);
}

// ---- lifetime and garbage collection --------------------------------------------------------------------

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    CoroObject *c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->inner);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    if (c->frame) {
        detail::CoroPromise &p = c->frame.promise();
        Py_VISIT(p.await_iter);
        Py_VISIT(p.value);
        Py_VISIT(p.exc);
        Py_VISIT(p.result);
        Py_VISIT(p.error);
    }
    return 0;
}

int coro_clear(PyObject *self) {
    CoroObject *c = as_coro(self);
    // The frame itself was destroyed by the finalizer, which the collector runs before clearing.
    Py_CLEAR(c->inner);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    return 0;
}

// An unfinished coroutine that is dropped is closed: its C++ frame is destroyed, destructors run.
void coro_finalize(PyObject *self) {
    CoroObject *c = as_coro(self);
    if (!c->frame) return;
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *r = coro_close(self, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(self);
    PyErr_SetRaisedException(saved);
}

void coro_dealloc(PyObject *self) {
    CoroObject *c = as_coro(self);
    PyObject_GC_UnTrack(self);
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    destroy_frame(c);
    coro_clear(self);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated "
     "value or raise\nStopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {{"__name__", get_name, set_name, nullptr, nullptr},
                             {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
                             {"cr_await", get_await, nullptr, nullptr, nullptr},
                             {"cr_running", get_running, nullptr, nullptr, nullptr},
                             {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject *coro_type() {
    // One type per extension module (the core is linked into each, with hidden symbols); never freed.
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
                               {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
                               {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
                               {Py_tp_finalize, reinterpret_cast<void *>(coro_finalize)},
                               {Py_tp_repr, reinterpret_cast<void *>(coro_repr)},
                               {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
                               {Py_tp_iternext, reinterpret_cast<void *>(coro_iternext)},
                               {Py_tp_methods, coro_methods},
                               {Py_tp_getset, coro_getset},
                               {Py_tp_members, coro_members},
                               {Py_am_await, reinterpret_cast<void *>(coro_await)},
                               {Py_am_send, reinterpret_cast<void *>(coro_am_send)},
                               {0, nullptr}};
        PyType_Spec spec = {"builtins.coroutine", sizeof(CoroObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                Py_TPFLAGS_IMMUTABLETYPE,
                            slots};
        PyObject *t = PyType_FromSpec(&spec);
        if (!t) raise_python_error();
        return reinterpret_cast<PyTypeObject *>(t);
    }();
    return type;
}

// ---- translating C++ exceptions that leave a body -------------------------------------------------------

// nanobind's translator chain is only reachable through a call of a nanobind function: a function that
// rethrows the pending exception lets the chain (and every registered translator) convert it.
std::exception_ptr g_pending;

void set_error_from_current_exception() noexcept {
    static PyObject *rethrow = [] {
        try {
            return nb::cpp_function([] { std::rethrow_exception(std::exchange(g_pending, nullptr)); })
                .release()
                .ptr();
        } catch (...) {
            return static_cast<PyObject *>(nullptr);
        }
    }();
    if (!rethrow) {
        PyErr_SetString(PyExc_SystemError, "uncaught C++ exception in a coroutine");
        return;
    }
    g_pending = std::current_exception();
    PyObject *r = PyObject_CallNoArgs(rethrow);
    g_pending = nullptr;
    Py_XDECREF(r);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "uncaught C++ exception in a coroutine");
}

// ---- coroutine functions --------------------------------------------------------------------------------

struct FunctionObject {
    PyObject ob_base;
    vectorcallfunc vectorcall;
    PyObject *impl;
    PyObject *name;
    PyObject *qualname;
    PyObject *dict;
    PyObject *weakreflist;
};

FunctionObject *as_function(PyObject *self) {
    return reinterpret_cast<FunctionObject *>(self);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = as_function(self);
    PyObject *r = PyObject_Vectorcall(f->impl, args, nargsf, kwnames);
    if (r && Py_IS_TYPE(r, coro_type())) {
        CoroObject *c = as_coro(r);
        if (!c->name) c->name = Py_XNewRef(f->name);
        if (!c->qualname) c->qualname = Py_XNewRef(f->qualname);
    }
    return r;
}

PyObject *function_get_name(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->name);
}
PyObject *function_get_qualname(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->qualname);
}
int function_set_name(PyObject *self, PyObject *value, void *) {
    return set_str(&as_function(self)->name, value, "__name__");
}
int function_set_qualname(PyObject *self, PyObject *value, void *) {
    return set_str(&as_function(self)->qualname, value, "__qualname__");
}

// Bound like a Python function when it is a class attribute: `obj.f(...)` passes `obj` first. Module
// attributes are never bound, so this changes nothing for the module-level functions themselves; tools that
// tell routines from other callables (inspect.isroutine, stub checkers) see a function-like descriptor.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->impl);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject *self) {
    FunctionObject *f = as_function(self);
    Py_CLEAR(f->impl);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    FunctionObject *f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject *function_type() {
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
                               {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
                               {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
                               {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
                               {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
                               {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
                               {Py_tp_getset, function_getset},
                               {Py_tp_members, function_members},
                               {0, nullptr}};
        PyType_Spec spec = {"builtins.function", sizeof(FunctionObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                            slots};
        PyObject *t = PyType_FromSpec(&spec);
        if (!t) raise_python_error();
        return reinterpret_cast<PyTypeObject *>(t);
    }();
    return type;
}

}  // namespace

// ---- public pieces --------------------------------------------------------------------------------------

void Interrupt::restore() noexcept {
    PyErr_SetRaisedException(exc_.release().ptr());
}

std::size_t live_coroutine_frames() noexcept {
    return g_live_frames;
}

nb::object Task::into_python() && {
    detail::CoroHandle frame = std::exchange(frame_, {});
    if (!frame) raise(PyExc_RuntimeError, "coroutine frame already handed over");
    try {
        return detail::wrap_frame(frame);
    } catch (...) {
        frame.destroy();
        throw;
    }
}

void Task::reset() noexcept {
    if (frame_) std::exchange(frame_, {}).destroy();
}

// ---- a host's stop reaching synchronous code that blocks the loop ------------------------------------------

namespace {

// The task running on this thread's event loop, or None.
nb::object running_task() {
    nb::object loop = module_attr("asyncio", "_get_running_loop")();
    if (loop.is_none()) return loop;
    return module_attr("asyncio", "current_task")(loop);
}

// The bound `cancelling` of a task that is not done; null otherwise. A task of another kind (a loop's own
// task factory) may lack it: only signals stop the wait for that one.
nb::object cancelling_of(nb::handle task) {
    if (task.is_none() || truthy(task.attr("done")())) return {};
    nb::object cancelling = getattr_or(task, "cancelling", nb::none());
    return cancelling.is_none() ? nb::object() : cancelling;
}

}  // namespace

nb::object current_task_ref() {
    nb::object task = running_task();
    return task.is_none() ? task : module_attr("weakref", "ref")(task);
}

LoopStop::LoopStop(nb::handle owner) {
    nb::object task = running_task();
    cancelling_[0] = cancelling_of(task);
    if (owner.is_none()) return;
    nb::object started_by = owner();
    if (!started_by.is(task)) cancelling_[1] = cancelling_of(started_by);
}

bool LoopStop::requested() {
    if (PyErr_CheckSignals() != 0) return true;
    for (const nb::object &cancelling : cancelling_) {
        if (!cancelling) continue;
        PyObject *count = PyObject_CallNoArgs(cancelling.ptr());
        const int pending = count ? PyObject_IsTrue(count) : -1;
        Py_XDECREF(count);
        if (pending != 0) return true;  // an error in asking stops the wait too, and is what it raises
    }
    return false;
}

void LoopStop::raise() const {
    if (!PyErr_Occurred()) PyErr_SetNone(module_attr("asyncio", "CancelledError").ptr());
    raise_python_error();
}

namespace detail {

CoroPromise::CoroPromise() noexcept {
    ++g_live_frames;
}

CoroPromise::~CoroPromise() {
    --g_live_frames;
    Py_XDECREF(await_iter);
    Py_XDECREF(value);
    Py_XDECREF(exc);
    Py_XDECREF(result);
    Py_XDECREF(error);
}

Task CoroPromise::get_return_object() noexcept {
    return Task(CoroHandle::from_promise(*this));
}

void CoroPromise::set_result(nb::object value) noexcept {
    Py_XSETREF(result, value.release().ptr());
}

void CoroPromise::unhandled_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (Interrupt &e) {
        e.restore();
    } catch (...) {
        set_error_from_current_exception();
    }
    Py_XSETREF(error, PyErr_GetRaisedException());
}

Awaiter CoroPromise::await_transform(Task &&task) {
    nb::object coro = std::move(task).into_python();
    return Awaiter(this, std::move(coro));
}

void Awaiter::await_suspend(CoroHandle) noexcept {
    Py_XSETREF(promise_->await_iter, iter_.release().ptr());
}

nb::object Awaiter::await_resume() {
    if (PyObject *exc = std::exchange(promise_->exc, nullptr)) {
        if (PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
            PyErr_SetRaisedException(exc);
            throw nb::python_error();
        }
        throw Interrupt(nb::steal(exc));
    }
    PyObject *value = std::exchange(promise_->value, nullptr);
    return value ? nb::steal(value) : nb::none();
}

nb::object await_iterator(nb::handle awaitable) {
    PyObject *o = awaitable.ptr();
    if (PyCoro_CheckExact(o) || Py_IS_TYPE(o, coro_type())) {
        if (being_awaited(o)) refuse_second_await();
        return nb::borrow(o);
    }
    if (PyGen_CheckExact(o)) {
        // A generator-based coroutine (`types.coroutine`) is awaited as it is.
        PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(o));
        bool iterable_coroutine = code->co_flags & CO_ITERABLE_COROUTINE;
        Py_DECREF(code);
        if (iterable_coroutine) return nb::borrow(o);
    }
    unaryfunc getter = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(o)->tp_name);
        raise_python_error();
    }
    PyObject *res = getter(o);
    if (!res) raise_python_error();
    nb::object iter = nb::steal(res);
    if (PyCoro_CheckExact(res) || Py_IS_TYPE(res, coro_type()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(res)->tp_name);
        raise_python_error();
    }
    return iter;
}

nb::object wrap_frame(CoroHandle frame) {
    PyTypeObject *type = coro_type();
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) raise_python_error();
    CoroObject *c = as_coro(self);
    new (&c->frame) CoroHandle(frame);
    c->inner = c->name = c->qualname = c->weakreflist = nullptr;
    c->state = State::Created;
    return nb::steal(self);
}

nb::object make_function(nb::object impl, nb::handle module_name, const char *name, const char *doc,
                         const std::vector<ParamSpec> *params, bool coroutine) {
    PyTypeObject *type = function_type();
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) raise_python_error();
    nb::object result = nb::steal(self);
    FunctionObject *f = as_function(self);
    f->vectorcall = function_vectorcall;
    f->impl = impl.release().ptr();
    f->name = nb::str(name).release().ptr();
    f->qualname = Py_NewRef(f->name);
    f->dict = PyDict_New();
    if (!f->dict) raise_python_error();

    nb::handle dict(f->dict);
    dict["__module__"] = module_name;
    dict["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
    nb::module_ inspect = nb::module_::import_("inspect");
    if (params) {
        nb::object parameter = inspect.attr("Parameter");
        nb::object empty = parameter.attr("empty");
        nb::list list;
        for (const ParamSpec &p : *params)
            list.append(parameter(p.name, p.kind, "default"_a = p.default_.is_valid() ? p.default_ : empty));
        dict["__signature__"] = inspect.attr("Signature")(list);
    }
    if (coroutine) inspect.attr("markcoroutinefunction")(result);
    return result;
}

}  // namespace detail

}  // namespace kesmo
