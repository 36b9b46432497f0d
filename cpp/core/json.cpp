#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/py.hpp"

namespace kesmo::json {

namespace {

// For each ASCII code: 0 when the character stands for itself, else the escape text.
struct EscapeTable {
    const char *esc[128];
    char storage[128][8];
    EscapeTable() {
        for (int c = 0; c < 128; ++c) {
            esc[c] = nullptr;
            if (c < 0x20 || c == 0x7f) {
                std::snprintf(storage[c], sizeof storage[c], "\\u%04x", c);
                esc[c] = storage[c];
            }
        }
        esc[static_cast<int>('"')] = "\\\"";
        esc[static_cast<int>('\\')] = "\\\\";
        esc[static_cast<int>('\n')] = "\\n";
        esc[static_cast<int>('\r')] = "\\r";
        esc[static_cast<int>('\t')] = "\\t";
        esc[static_cast<int>('\b')] = "\\b";
        esc[static_cast<int>('\f')] = "\\f";
    }
};
const EscapeTable kEscapes;

const char kHex[] = "0123456789abcdef";

// Deepest nesting written, whatever the recursion limit: well within the C stack of any thread, also in
// sanitizer builds. Python's own default limit (1000) stops well before.
constexpr int kMaxDepth = 3000;

// Python frames that `json.dumps` spends besides one per open container.
constexpr int kDumpsFrames = 4;

// How many containers deep Python's encoder, called here, would get before its frames (one per open
// container) exhaust what is left of the recursion limit.
int python_depth_left() {
    return PyThreadState_Get()->py_recursion_remaining - kDumpsFrames;
}

inline char *put_u16(char *p, unsigned v) {
    *p++ = '\\';
    *p++ = 'u';
    *p++ = kHex[(v >> 12) & 15];
    *p++ = kHex[(v >> 8) & 15];
    *p++ = kHex[(v >> 4) & 15];
    *p++ = kHex[v & 15];
    return p;
}

// Escapes into a local block that is flushed to `out` when nearly full: one bounds check per block, not
// per character.
template <typename Char>
void append_chars(const Char *data, Py_ssize_t len, std::string &out) {
    constexpr size_t kBlock = 8192, kMaxPerChar = 12;
    char buf[kBlock];
    char *p = buf;
    for (Py_ssize_t i = 0; i < len; ++i) {
        if (static_cast<size_t>(p - buf) > kBlock - kMaxPerChar) {
            out.append(buf, static_cast<size_t>(p - buf));
            p = buf;
        }
        Py_UCS4 c = data[i];
        if (c < 0x80) {
            const char *e = kEscapes.esc[c];
            if (!e) {
                *p++ = static_cast<char>(c);
            } else {
                while (*e) *p++ = *e++;
            }
        } else if (c < 0x10000) {
            p = put_u16(p, c);
        } else {
            Py_UCS4 v = c - 0x10000;
            p = put_u16(p, 0xd800 | ((v >> 10) & 0x3ff));
            p = put_u16(p, 0xdc00 | (v & 0x3ff));
        }
    }
    out.append(buf, static_cast<size_t>(p - buf));
}

void append_ascii_str(PyObject *s, std::string &out) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s, &size);
    if (!data) raise_python_error();
    out.append(data, static_cast<size_t>(size));
}

void append_int(PyObject *o, std::string &out) {
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) raise_python_error();
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof buf, v);
            out.append(buf, res.ptr);
            return;
        }
    }
    // `int.__repr__`, also for subclasses (IntEnum) and beyond 64 bits (its digit limit applies).
    PyObject *r = PyLong_Type.tp_repr(o);
    if (!r) raise_python_error();
    nb::object keep = nb::steal(r);
    append_ascii_str(r, out);
}

// `float.__repr__`: the shortest digits that read back as the same double (std::to_chars gives those, the
// closest one on ties, as Python's dtoa does), laid out the way repr lays them out: positional for decimal
// exponents -4..15 with at least one digit after the point, else d.ddde+XX.
void append_double(double v, std::string &out) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out.append(v > 0 ? "Infinity" : "-Infinity");
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char *p = buf;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[32];
    int nd = 0;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
    int decpt = exp + 1;
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<size_t>(nd - 1));
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out.push_back('0');
        out.append(std::to_string(a));
    } else if (decpt <= 0) {
        out.append("0.");
        out.append(static_cast<size_t>(-decpt), '0');
        out.append(digits, static_cast<size_t>(nd));
    } else if (decpt >= nd) {
        out.append(digits, static_cast<size_t>(nd));
        out.append(static_cast<size_t>(decpt - nd), '0');
        out.append(".0");
    } else {
        out.append(digits, static_cast<size_t>(decpt));
        out.push_back('.');
        out.append(digits + decpt, static_cast<size_t>(nd - decpt));
    }
}

// `o != o`, `o == other`, ... with the truth of whatever the comparison returns (no identity shortcut).
bool compares_true(PyObject *o, PyObject *other, int op) {
    PyObject *r = PyObject_RichCompare(o, other, op);
    if (!r) raise_python_error();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) raise_python_error();
    return t != 0;
}

void append_float(PyObject *o, std::string &out) {
    if (!PyFloat_CheckExact(o)) {
        // Python's encoder tells NaN and the infinities apart by comparing (`o != o`, `o == inf`,
        // `o == -inf`), so a subclass's own comparisons decide; only then does `float.__repr__` run.
        nb::object inf = nb::steal(PyFloat_FromDouble(HUGE_VAL));
        nb::object ninf = nb::steal(PyFloat_FromDouble(-HUGE_VAL));
        if (!inf.is_valid() || !ninf.is_valid()) raise_python_error();
        if (compares_true(o, o, Py_NE)) {
            out.append("NaN");
            return;
        }
        if (compares_true(o, inf.ptr(), Py_EQ)) {
            out.append("Infinity");
            return;
        }
        if (compares_true(o, ninf.ptr(), Py_EQ)) {
            out.append("-Infinity");
            return;
        }
    }
    append_double(PyFloat_AS_DOUBLE(o), out);
}

[[noreturn]] void raise_type_name(const char *prefix, PyObject *o, const char *suffix) {
    PyObject *name = PyType_GetName(Py_TYPE(o));
    if (!name) raise_python_error();
    PyErr_Format(PyExc_TypeError, "%s%U%s", prefix, name, suffix);
    Py_DECREF(name);
    raise_python_error();
}

class Encoder {
  public:
    // Nesting stops where Python's encoder would hit the recursion limit, and never deeper than the C stack
    // of any thread can take.
    Encoder(std::string &out, int indent)
        : out_(out), indent_(indent), max_depth_(std::min(python_depth_left(), kMaxDepth)) {}

    void value(PyObject *o, int level) {
        if (PyUnicode_Check(o)) {
            append_string(o, out_);
        } else if (o == Py_None) {
            out_.append("null");
        } else if (o == Py_True) {
            out_.append("true");
        } else if (o == Py_False) {
            out_.append("false");
        } else if (PyLong_Check(o)) {
            append_int(o, out_);
        } else if (PyFloat_Check(o)) {
            append_float(o, out_);
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            list(o, level);
        } else if (PyDict_Check(o)) {
            dict(o, level);
        } else {
            // Python checks its markers first, then its default hook refuses the value.
            check_cycle(o);
            raise_type_name("Object of type ", o, " is not JSON serializable");
        }
    }

  private:
    std::string &out_;
    int indent_;
    int max_depth_;
    std::vector<PyObject *> markers_;

    void check_cycle(PyObject *o) {
        for (PyObject *m : markers_)
            if (m == o) raise(PyExc_ValueError, "Circular reference detected");
    }

    void newline(int level) {
        out_.push_back('\n');
        out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(level), ' ');
    }

    // Entering a container: recursion guard and cycle check, undone on every exit path.
    struct Enter {
        Encoder &e;
        Enter(Encoder &enc, PyObject *o) : e(enc) {
            enc.check_cycle(o);
            // Python's encoder nests one generator per level and hits the interpreter's recursion limit.
            if (static_cast<int>(enc.markers_.size()) >= enc.max_depth_)
                raise(PyExc_RecursionError, "maximum recursion depth exceeded");
            enc.markers_.push_back(o);
        }
        ~Enter() { e.markers_.pop_back(); }
    };

    static bool is_empty(PyObject *o) {
        int t = PyObject_IsTrue(o);
        if (t < 0) raise_python_error();
        return t == 0;
    }

    void list(PyObject *o, int level) {
        bool exact = PyList_CheckExact(o) || PyTuple_CheckExact(o);
        if (exact ? Py_SIZE(o) == 0 : is_empty(o)) {
            out_.append("[]");
            return;
        }
        Enter guard(*this, o);
        out_.push_back('[');
        ++level;
        bool first = true;
        auto item = [&](PyObject *v) {
            if (!first) out_.push_back(',');
            first = false;
            newline(level);
            value(v, level);
        };
        if (PyTuple_CheckExact(o)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) item(PyTuple_GET_ITEM(o, i));
        } else if (PyList_CheckExact(o)) {
            // By index, re-reading the size: what a list iterator does if the list changes meanwhile.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
                nb::object v = nb::borrow(PyList_GET_ITEM(o, i));
                item(v.ptr());
            }
        } else {
            PyObject *it = PyObject_GetIter(o);
            if (!it) raise_python_error();
            nb::object iter = nb::steal(it);
            while (PyObject *v = PyIter_Next(it)) {
                nb::object keep = nb::steal(v);
                item(v);
            }
            if (PyErr_Occurred()) raise_python_error();
        }
        --level;
        newline(level);
        out_.push_back(']');
    }

    void key(PyObject *k) {
        if (PyUnicode_Check(k)) {
            append_string(k, out_);
            return;
        }
        out_.push_back('"');
        if (PyFloat_Check(k)) {
            append_float(k, out_);
        } else if (k == Py_True) {
            out_.append("true");
        } else if (k == Py_False) {
            out_.append("false");
        } else if (k == Py_None) {
            out_.append("null");
        } else if (PyLong_Check(k)) {
            append_int(k, out_);
        } else {
            raise_type_name("keys must be str, int, float, bool or None, not ", k, "");
        }
        out_.push_back('"');
    }

    // `key, value = pair`, with the interpreter's messages; never reads more than three items.
    static void unpack_pair(PyObject *pair, nb::object &k, nb::object &v) {
        if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
            k = nb::borrow(PyTuple_GET_ITEM(pair, 0));
            v = nb::borrow(PyTuple_GET_ITEM(pair, 1));
            return;
        }
        PyObject *it = PyObject_GetIter(pair);
        if (!it) {
            if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(pair)->tp_iter &&
                !PySequence_Check(pair)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                             Py_TYPE(pair)->tp_name);
            }
            raise_python_error();
        }
        nb::object iter = nb::steal(it);
        nb::object *slots[2] = {&k, &v};
        for (int i = 0; i < 2; ++i) {
            PyObject *x = PyIter_Next(it);
            if (!x) {
                if (PyErr_Occurred()) raise_python_error();
                raise(PyExc_ValueError,
                      "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
            }
            *slots[i] = nb::steal(x);
        }
        if (PyObject *extra = PyIter_Next(it)) {
            Py_DECREF(extra);
            raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        if (PyErr_Occurred()) raise_python_error();
    }

    void member(PyObject *k, PyObject *v, bool &first, int level) {
        if (!first) out_.push_back(',');
        first = false;
        newline(level);
        key(k);
        out_.append(": ");
        value(v, level);
    }

    void dict(PyObject *o, int level) {
        bool exact = PyDict_CheckExact(o);
        if (exact ? PyDict_GET_SIZE(o) == 0 : is_empty(o)) {
            out_.append("{}");
            return;
        }
        Enter guard(*this, o);
        out_.push_back('{');
        ++level;
        bool first = true;
        if (exact) {
            Py_ssize_t pos = 0, size = PyDict_GET_SIZE(o);
            PyObject *k, *v;
            while (PyDict_Next(o, &pos, &k, &v)) {
                nb::object kk = nb::borrow(k), vv = nb::borrow(v);
                member(k, v, first, level);
                if (PyDict_GET_SIZE(o) != size)
                    raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
        } else {
            // A dict subclass is read through its own `items()` (an OrderedDict's order is its own).
            PyObject *items = PyObject_CallMethod(o, "items", nullptr);
            if (!items) raise_python_error();
            nb::object items_keep = nb::steal(items);
            PyObject *it = PyObject_GetIter(items);
            if (!it) raise_python_error();
            nb::object iter = nb::steal(it);
            while (PyObject *pair = PyIter_Next(it)) {
                nb::object keep = nb::steal(pair);
                nb::object k, v;
                unpack_pair(pair, k, v);
                member(k.ptr(), v.ptr(), first, level);
            }
            if (PyErr_Occurred()) raise_python_error();
        }
        --level;
        newline(level);
        out_.push_back('}');
    }
};

}  // namespace

void append_string(nb::handle s, std::string &out) {
    PyObject *o = s.ptr();
    Py_ssize_t len = PyUnicode_GET_LENGTH(o);
    out.reserve(out.size() + static_cast<size_t>(len) + 2);
    out.push_back('"');
    switch (PyUnicode_KIND(o)) {
        case PyUnicode_1BYTE_KIND:
            append_chars(PyUnicode_1BYTE_DATA(o), len, out);
            break;
        case PyUnicode_2BYTE_KIND:
            append_chars(PyUnicode_2BYTE_DATA(o), len, out);
            break;
        default:
            append_chars(PyUnicode_4BYTE_DATA(o), len, out);
            break;
    }
    out.push_back('"');
}

void dump(nb::handle value, std::string &out, int indent) {
    Encoder enc(out, indent);
    enc.value(value.ptr(), 0);
}

std::string dumps(nb::handle value, int indent) {
    std::string out;
    out.reserve(1 << 16);
    dump(value, out, indent);
    return out;
}

}  // namespace kesmo::json
