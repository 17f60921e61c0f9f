/*
 * Binds the arguments of a Python call to parameter slots, runs a callable's body inside a frame
 * that turns any escaping C++ exception into a pending Python exception, and builds registration
 * data from signature text. Registration comes first: prepare_entry parses each signature once
 * into a Description, and make_method_def builds the CPython method definition. On each call, a
 * frame form binds positional and keyword arguments into a stack array of slots, checks the
 * required ones and hands the slots to the body through Call. Error texts are composed in cold
 * helpers kept out of line. The frame forms are noexcept and return either the body's new
 * reference or null with an exception set.
 */
#include "py/frame/call.h"

#include "base/allocation.h"
#include "py/frame/interrupt.h"

#include <cstring>
#include <cxxabi.h>
#include <stdexcept>

namespace zandrel::py {
namespace {

// Binding failures are rare: their texts are composed out of line.
[[gnu::cold]] std::string full_name(const Description& d) {
    // For class "Regressor" and name "fit" this yields "Regressor.fit()". Module functions get no
    // class prefix, and a constructor reads "Regressor.__new__()".
    std::string name;
    if (d.class_name != nullptr) {
        name += d.class_name;
        name += '.';
    }
    name += d.name;
    name += "()";
    return name;
}

[[gnu::cold, gnu::noinline]] PythonError too_many_positional(const Description& d, Py_ssize_t given) {
    // A single count is used when every parameter is required; otherwise a range is given. With
    // n_required 1, n_params 3 and given 4 the text reads "takes from 1 to 3 positional arguments
    // but 4 were given".
    const char* verb = given == 1 ? "was" : "were";
    std::string text = full_name(d);
    if (d.n_required == d.n_params) {
        text += " takes " + std::to_string(d.n_params) + " positional arguments but " +
                std::to_string(given) + " " + verb + " given";
    } else {
        text += " takes from " + std::to_string(d.n_required) + " to " + std::to_string(d.n_params) +
                " positional arguments but " + std::to_string(given) + " " + verb + " given";
    }
    return type_error(std::move(text));
}

[[gnu::cold]] std::string keyword_text(PyObject* keyword) {
    // A keyword that cannot be encoded to UTF-8 has its conversion error cleared and shows as "?",
    // so that the TypeError built around it is the exception raised.
    const char* text = PyUnicode_AsUTF8(keyword);
    if (text == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return text;
}

[[gnu::cold, gnu::noinline]] PythonError multiple_values(const Description& d, PyObject* keyword) {
    return type_error(full_name(d) + " got multiple values for argument '" + keyword_text(keyword) + "'");
}

[[gnu::cold, gnu::noinline]] PythonError unexpected_keyword(const Description& d, PyObject* keyword) {
    return type_error(full_name(d) + " got an unexpected keyword argument '" + keyword_text(keyword) + "'");
}

[[gnu::cold, gnu::noinline]] PythonError missing_required(const Description& d, PyObject* const* slots) {
    // All missing required names are collected, not just the first, so one message lists them all.
    std::vector<const std::string*> missing;
    for (std::size_t i = 0; i < d.n_required; ++i)
        if (slots[i] == nullptr) missing.push_back(&d.names[i]);
    std::string text = full_name(d) + " missing " + std::to_string(missing.size()) + " required positional " +
                       (missing.size() == 1 ? "argument" : "arguments") + ": ";
    // Two names read "'a' and 'b'"; three read "'a', 'b', and 'c'".
    for (std::size_t k = 0; k < missing.size(); ++k) {
        if (k > 0) {
            if (missing.size() == 2) {
                text += " and ";
            } else if (k + 1 == missing.size()) {
                text += ", and ";
            } else {
                text += ", ";
            }
        }
        text += "'" + *missing[k] + "'";
    }
    return type_error(std::move(text));
}

// The parameter a keyword names, or -1. Interned names usually match by identity.
inline int find_keyword(const Description& d, PyObject* keyword) {
    // A keyword that is the same interned object as a parameter name matches here by pointer, with
    // no text comparison.
    for (int i = 0; i < d.n_params; ++i)
        if (d.interned[i] == keyword) return i;
    return -1;
}

// Fallback for a keyword equal in text but a distinct object: its UTF-8 bytes are compared with
// each name. An encoding failure is cleared and treated as no match, which then becomes an
// unexpected-keyword TypeError.
[[gnu::noinline]] int find_keyword_slow(const Description& d, PyObject* keyword) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return -1;
    }
    for (int i = 0; i < d.n_params; ++i) {
        const std::string& name = d.names[i];
        if (name.size() == static_cast<std::size_t>(size) && std::memcmp(name.data(), text, name.size()) == 0)
            return i;
    }
    return -1;
}

inline void bind_keyword(const Description& d, PyObject* keyword, PyObject* value, PyObject** slots) {
    int i = find_keyword(d, keyword);
    if (i < 0) i = find_keyword_slow(d, keyword);
    if (i < 0) throw unexpected_keyword(d, keyword);
    // An already filled slot was taken by a positional argument or an earlier keyword.
    if (slots[i] != nullptr) throw multiple_values(d, keyword);
    slots[i] = value;
}

inline void check_required(const Description& d, PyObject* const* slots) {
    // Required parameters are the first n_required in the signature, so only those slots are
    // checked. An absent optional slot stays null.
    for (std::size_t i = 0; i < d.n_required; ++i)
        if (slots[i] == nullptr) throw missing_required(d, slots);
}

} // namespace

void bind_arguments(const Description& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots) {
    // This check runs before any slot is written, so positional arguments never exceed n_params.
    // Every slot up to n_params is then set, so a null slot reliably means absent.
    if (nargs > d.n_params) throw too_many_positional(d, nargs);
    for (std::uint16_t i = 0; i < d.n_params; ++i)
        slots[i] = i < nargs ? args[i] : nullptr;
    if (kwnames != nullptr) {
        // In the vectorcall layout, keyword values follow the positional arguments in kwnames
        // order. With nargs 2 and kwnames ("y",), the value of y is args[2].
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            bind_keyword(d, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots);
    }
    check_required(d, slots);
}

// The tuple-and-dict form, used by call_new for tp_new.
void bind_arguments(const Description& d, PyObject* args, PyObject* kwargs, PyObject** slots) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > d.n_params) throw too_many_positional(d, nargs);
    for (std::uint16_t i = 0; i < d.n_params; ++i)
        slots[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // A non-str dict key is refused before any name lookup, since the lookups assume a
            // str.
            if (!PyUnicode_Check(key)) throw PythonError::fixed(ExcClass::Type, "keywords must be strings");
            bind_keyword(d, key, value, slots);
        }
    }
    check_required(d, slots);
}

// A forced unwind carries no object: its handler binds the reference to null, which the sanitizer would report.
[[gnu::cold, gnu::noinline, gnu::no_sanitize("null")]] PyObject* raise_current_exception(
    ErrorConverter converter) noexcept {
    // Rethrowing inside a nested try lets one chain of handlers sort the active exception by type.
    // The outer catch-all covers anything thrown during conversion, which must not cross this
    // noexcept boundary.
    try {
        try {
            throw;
        } catch (abi::__forced_unwind&) {
            // CPython ends a thread that asks for the lock while it finalizes (Python code run from a call
            // may ask): returning from this handler would abort the process, so the thread stays.
            detail::stay_until_exit();
        } catch (PythonError& error) {
            std::move(error).restore();
        } catch (const zandrel::Error& error) {
            (converter != nullptr ? converter : py_err_from_error)(error).restore();
        } catch (const Interrupted&) {
            // An interrupt that already carries a Python exception restores it; otherwise a plain
            // KeyboardInterrupt is raised.
            std::optional<PythonError> raised = take_interrupt();
            if (raised)
                std::move(*raised).restore();
            else
                PyErr_SetNone(PyExc_KeyboardInterrupt);
        } catch (const AllocationError& e) {
            // AllocationError keeps its own message, while a bare bad_alloc gets the fixed text.
            PythonError::deferred(ExcClass::Memory, e.what()).restore();
        } catch (const std::bad_alloc&) {
            PythonError::fixed(ExcClass::Memory, "out of memory").restore();
        } catch (const std::length_error&) {
            // A container asked for more than it can ever hold: a hostile size, not a fault.
            PythonError::fixed(ExcClass::Memory, "out of memory").restore();
        } catch (const std::exception& fault) {
            // Thread start failures become MemoryError carrying their text; any other
            // std::exception is a fault and becomes the panic exception.
            if (is_thread_start_failure(fault))
                PythonError::deferred(ExcClass::Memory, fault.what()).restore();
            else
                raise_panic(fault.what());
        } catch (...) {
            raise_panic("internal fault");
        }
    } catch (...) {
        abort_at_ffi_boundary();
    }
    // Null is the return CPython expects from a call that leaves an exception set.
    return nullptr;
}

PyObject* call_vector(const Description& d, Body body, ErrorConverter converter, PyObject* self,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // The guard is constructed outside the try, so it stays in place through
    // raise_current_exception in the catch as well.
    LockDepthGuard depth;
    try {
        // The array is left uninitialised; bind_arguments writes all n_params slots before Call
        // reads any of them. release hands the body's new reference to CPython.
        PyObject* slots[kMaxParameters];
        bind_arguments(d, args, nargs, kwnames, slots);
        Call call(self, slots, &d);
        return body(call).release();
    } catch (...) {
        return raise_current_exception(converter);
    }
}

PyObject* call_noargs(const Description& d, Body body, ErrorConverter converter, PyObject* self) noexcept {
    LockDepthGuard depth;
    try {
        // The no-argument form passes no slots, so a body registered this way has no arguments to
        // read.
        Call call(self, nullptr, &d);
        return body(call).release();
    } catch (...) {
        return raise_current_exception(converter);
    }
}

PyObject* call_new(const Description& d, Body body, ErrorConverter converter, PyTypeObject* type,
                   PyObject* args, PyObject* kwargs) noexcept {
    LockDepthGuard depth;
    try {
        PyObject* slots[kMaxParameters];
        bind_arguments(d, args, kwargs, slots);
        // For a constructor the receiver is the type object, which Call::type() casts back.
        Call call(reinterpret_cast<PyObject*>(type), slots, &d);
        return body(call).release();
    } catch (...) {
        return raise_current_exception(converter);
    }
}

PyObject* call_getter(PyObject* self, void* closure) noexcept {
    // The getter's Entry arrives through the closure pointer of its getset definition. Getters
    // bind nothing, so Call gets neither slots nor a description.
    const Entry* entry = static_cast<const Entry*>(closure);
    LockDepthGuard depth;
    try {
        Call call(self, nullptr, nullptr);
        return entry->body(call).release();
    } catch (...) {
        return raise_current_exception(entry->converter);
    }
}

// Registration.

namespace {

struct ParsedSignature {
    std::string name;
    std::vector<std::string> params;
    std::size_t n_required = 0;
};

// For example, "fit($self, x, y, sample_weight=None)" gives name "fit", params x, y and
// sample_weight, and n_required 2; the "$self" item is skipped. A comma inside double quotes does
// not split an item, and spaces around each item are trimmed.
ParsedSignature parse_signature(std::string_view text) {
    ParsedSignature parsed;
    std::size_t open = text.find('(');
    parsed.name = std::string(text.substr(0, open));
    std::string_view list = text.substr(open + 1, text.rfind(')') - open - 1);
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && list[i] == ' ')
            ++i;
        std::size_t start = i;
        bool quoted = false;
        while (i < list.size() && (quoted || list[i] != ',')) {
            if (list[i] == '"') quoted = !quoted;
            ++i;
        }
        std::string_view item = list.substr(start, i - start);
        if (i < list.size()) ++i; // the comma
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item.empty() || item.front() == '$') continue;
        std::size_t eq = item.find('=');
        parsed.params.emplace_back(item.substr(0, eq));
        if (eq == std::string_view::npos) ++parsed.n_required;
    }
    return parsed;
}

// The copy is never freed. Method definitions, descriptions and docstrings keep its pointer for
// the life of the process.
const char* leak(std::string text) {
    return (new std::string(std::move(text)))->c_str();
}

} // namespace

std::string entry_name(const Entry& entry) {
    std::string_view text = entry.text;
    // A getter's text is the attribute name itself; for any other entry, the name is the text
    // before '('.
    if (entry.kind == EntryKind::Getter) return std::string(text);
    return std::string(text.substr(0, text.find('(')));
}

void prepare_entry(const Entry& entry, const char* class_name) {
    Description* d = entry.description;
    if (d == nullptr) return; // getters bind nothing
    // A filled description means the same signature, body and converter appear in another table,
    // because all such entries share one static Description. This is accepted only under the same
    // owner; otherwise a logic_error is thrown.
    if (d->name != nullptr) {
        bool same_owner = (d->class_name == nullptr && class_name == nullptr) ||
                          (d->class_name != nullptr && class_name != nullptr &&
                           std::strcmp(d->class_name, class_name) == 0);
        if (!same_owner)
            throw std::logic_error(std::string("one body and signature registered twice: ") + entry.text);
        return;
    }
    ParsedSignature parsed = parse_signature(entry.text);
    auto* names = new std::string[parsed.params.size() + 1];
    auto* interned = new PyObject*[parsed.params.size() + 1];
    for (std::size_t i = 0; i < parsed.params.size(); ++i) {
        names[i] = parsed.params[i];
        interned[i] = PyUnicode_InternFromString(names[i].c_str());
        // If interning fails, the pending Python error is thrown before d is touched, so d->name
        // stays null.
        if (interned[i] == nullptr) throw PythonError::fetch();
    }
    d->names = names;
    d->interned = interned;
    d->n_params = static_cast<std::uint16_t>(parsed.params.size());
    d->n_required = static_cast<std::uint16_t>(parsed.n_required);
    d->class_name = class_name;
    // name is written last because its being non-null is the test at the top of this function for
    // a completed description.
    d->name = entry.kind == EntryKind::Constructor ? "__new__" : leak(parsed.name);
}

PyMethodDef make_method_def(const Entry& entry, bool in_class) {
    PyMethodDef def{};
    def.ml_name = leak(entry_name(entry));
    // A docstring that begins with the signature followed by "\n--\n\n" is the form CPython reads
    // as __text_signature__, which lets inspect.signature show the parameters.
    std::string doc = std::string(entry.text) + "\n--\n\n";
    if (entry.docstring != nullptr) doc += entry.docstring;
    def.ml_doc = leak(std::move(doc));
    // Callables with no parameters use METH_NOARGS; all others use fastcall with keywords. The
    // cast through void(*)() stores the four-argument entry in the PyCFunction field.
    if (entry.n_params == 0) {
        def.ml_meth = entry.noargs;
        def.ml_flags = METH_NOARGS;
    } else {
        def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry.fast));
        def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    }
    if (entry.receiver == Receiver::Cls) def.ml_flags |= METH_CLASS;
    // A callable with no receiver becomes a static method in a class table but stays a plain
    // function at module level.
    if (entry.receiver == Receiver::None && in_class) def.ml_flags |= METH_STATIC;
    return def;
}

} // namespace zandrel::py
