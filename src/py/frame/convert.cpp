/*
 * Turns Python arguments into native values and native results back into Python objects. The
 * scalar converters either read the value directly or throw a PythonError, fetched from the
 * interpreter or built as a fixed message or a type mismatch. The sequence converters first size
 * the input with checked_sequence_size, then pass each item through for_each_item to a scalar
 * converter. The Call accessors hand a converter to convert(i, ...) for argument i. The result
 * builders take ownership of each new object in a Ref, and the list and dict builders spend an
 * OutputBudget per element while the lock is held.
 */
#include "py/frame/convert.h"

#include "py/frame/bulk.h"
#include "py/frame/call.h"
#include "py/frame/interrupt.h"

#include <cstring>

namespace zandrel::py {

double to_f64(PyObject* object) {
    // An exact float is read straight from the object; anything else goes through
    // PyFloat_AsDouble, which also accepts ints and objects with __float__ or __index__, so 3
    // becomes 3.0.
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    double value = PyFloat_AsDouble(object);
    // -1.0 is a valid result, so it counts as a failure only when an exception is also pending.
    if (value == -1.0 && PyErr_Occurred()) throw PythonError::fetch();
    return value;
}

std::int64_t to_i64(PyObject* object) {
    long long value = PyLong_AsLongLong(object);
    // -1 is ambiguous in the same way: an argument of -1 returns -1, and only a pending exception
    // makes it an error.
    if (value == -1 && PyErr_Occurred()) throw PythonError::fetch();
    return value;
}

std::uint64_t to_u64(PyObject* object) {
    // An int goes straight to the unsigned conversion, so a negative int raises the interpreter's
    // OverflowError. Other objects go through PyNumber_Index, which admits integer-like objects
    // and raises TypeError for a float.
    if (PyLong_Check(object)) {
        unsigned long long value = PyLong_AsUnsignedLongLong(object);
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError::fetch();
        return value;
    }
    // PyNumber_Index returns a new reference, which the Ref now owns; null means the exception is
    // already set.
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) throw PythonError::fetch();
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError::fetch();
    return value;
}

bool to_bool(PyObject* object) {
    // Only the two singletons are accepted directly, so 0, 1 or None end in the type mismatch
    // below.
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    const char* name = Py_TYPE(object)->tp_name;
    // NumPy booleans are recognised by the type's name, so NumPy never has to be imported. Both
    // spellings of the name are accepted.
    if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
        int truth = PyObject_IsTrue(object);
        if (truth < 0) throw PythonError::fetch();
        return truth != 0;
    }
    throw PythonError::type_mismatch(object, "PyBool");
}

std::string to_str(PyObject* object) {
    // A str subclass passes. The size is kept so that text containing NUL is copied whole, and
    // text that cannot be encoded as UTF-8 fails in the call below.
    if (!PyUnicode_Check(object)) throw PythonError::type_mismatch(object, "PyString");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) throw PythonError::fetch();
    return std::string(text, static_cast<std::size_t>(size));
}

std::string refuse_embedded_nul(std::string path) {
    // Any NUL anywhere is refused, so "a\0b" raises ValueError instead of reaching the file system
    // as "a".
    if (path.find('\0') != std::string::npos) throw PythonError::fixed(ExcClass::Value, "embedded null byte");
    return path;
}

std::string to_path(PyObject* object) {
    if (PyUnicode_Check(object)) return refuse_embedded_nul(to_str(object));
    // os.fspath handles path-like objects. If that yields bytes, to_str refuses them as a
    // mismatch, so this converter accepts text paths only.
    Ref path = Ref::steal(PyOS_FSPath(object));
    if (!path) throw PythonError::fetch();
    return refuse_embedded_nul(to_str(path.get()));
}

std::string to_fs_path(PyObject* object) {
    Ref path = Ref::steal(PyOS_FSPath(object));
    if (!path) throw PythonError::fetch();
    // Bytes from os.fspath are copied byte for byte without decoding. Text takes the same UTF-8
    // route as to_path.
    if (PyBytes_Check(path.get()))
        return refuse_embedded_nul(std::string(PyBytes_AS_STRING(path.get()),
                                               static_cast<std::size_t>(PyBytes_GET_SIZE(path.get()))));
    return refuse_embedded_nul(to_str(path.get()));
}

Py_ssize_t checked_sequence_size(PyObject* object) {
    // A str is itself a sequence, so without this check "abc" would become three one-character
    // items.
    if (PyUnicode_Check(object)) {
        throw PythonError::fixed(ExcClass::Type, "a str cannot be taken as a list");
    }
    if (!PySequence_Check(object)) throw PythonError::type_mismatch(object, "Sequence");
    Py_ssize_t n = PySequence_Size(object);
    // A negative size means the object's __len__ raised.
    if (n < 0) throw PythonError::fetch();
    return n;
}

std::vector<double> to_f64s(PyObject* object) {
    std::vector<double> values;
    append_numbers(object, values);
    return values;
}

std::vector<std::uint64_t> to_u64s(PyObject* object) {
    std::vector<std::uint64_t> values;
    // Reserving first also applies the str and non-sequence refusals before any item is touched.
    // for_each_item sizes the sequence again on its own.
    values.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) { values.push_back(to_u64(item)); });
    return values;
}

std::vector<std::int64_t> to_i64s(PyObject* object) {
    std::vector<std::int64_t> values;
    values.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) { values.push_back(to_i64(item)); });
    return values;
}

std::vector<bool> to_bools(PyObject* object) {
    std::vector<bool> values;
    values.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) { values.push_back(to_bool(item)); });
    return values;
}

std::vector<std::string> to_strs(PyObject* object) {
    std::vector<std::string> values;
    values.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) { values.push_back(to_str(item)); });
    return values;
}

std::vector<std::vector<double>> to_f64_rows(PyObject* object) {
    // The flat form holds every value in one array, and row r spans offsets[r] to offsets[r+1].
    // For example, offsets {0,3,3,5} give rows of 3, 0 and 2 values.
    const NumberRows<double> flat = read_number_rows<double>(object);
    std::vector<std::vector<double>> rows(flat.rows());
    InterruptBudget budget; // millions of rows, each its own allocation, with the lock held
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The fixed 16 charges each row's own allocation, so even an empty row spends some budget.
        budget.spend(16 + flat.offsets[r + 1] - flat.offsets[r]);
        rows[r].assign(flat.values.begin() + static_cast<std::ptrdiff_t>(flat.offsets[r]),
                       flat.values.begin() + static_cast<std::ptrdiff_t>(flat.offsets[r + 1]));
    }
    return rows;
}

PyObject* const* fixed_tuple_items(PyObject* object, Py_ssize_t n) {
    if (!PyTuple_Check(object)) throw PythonError::type_mismatch(object, "PyTuple");
    const Py_ssize_t size = PyTuple_GET_SIZE(object);
    // A tuple subclass is accepted. Passing (1.0,) with n = 2 yields "expected tuple of length 2,
    // but got tuple of length 1".
    if (size != n)
        throw value_error("expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                          std::to_string(size));
    // The pointer addresses the tuple's own item array; it stays valid only while the tuple lives.
    return &PyTuple_GET_ITEM(object, 0);
}

std::array<double, 2> to_pair(PyObject* object) {
    PyObject* const* items = fixed_tuple_items(object, 2);
    // The first item is converted before the second is read, so an error in the first item is the
    // one reported.
    const double first = to_f64(items[0]);
    return {first, to_f64(items[1])};
}

std::vector<std::array<double, 2>> to_pairs(PyObject* object) {
    std::vector<std::array<double, 2>> pairs;
    pairs.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) { pairs.push_back(to_pair(item)); });
    return pairs;
}

// Call accessors: the same conversions, naming the parameter.

double Call::f64(std::size_t i) const {
    // This pattern repeats for each accessor: the same free converter runs on argument i, and
    // convert adds the parameter's name to a TypeError.
    return convert(i, to_f64);
}
std::optional<double> Call::opt_f64(std::size_t i) const {
    // The opt_ variants return nullopt when the argument was not given, without running any
    // conversion.
    if (!given(i)) return std::nullopt;
    return f64(i);
}
std::int64_t Call::i64(std::size_t i) const {
    return convert(i, to_i64);
}
std::uint8_t to_u8(PyObject* object) {
    // Going through to_u64 means a negative value raises the interpreter's OverflowError, while
    // 300 passes that step and is refused here with the fixed message.
    const std::uint64_t value = to_u64(object);
    if (value > 255)
        throw PythonError::fixed(ExcClass::Overflow, "out of range integral type conversion attempted");
    return static_cast<std::uint8_t>(value);
}

std::uint64_t Call::u64(std::size_t i) const {
    return convert(i, to_u64);
}
std::optional<std::uint64_t> Call::opt_u64(std::size_t i) const {
    if (!given(i)) return std::nullopt;
    return u64(i);
}
bool Call::boolean(std::size_t i) const {
    return convert(i, to_bool);
}
std::string Call::str(std::size_t i) const {
    return convert(i, to_str);
}
std::optional<std::string> Call::opt_str(std::size_t i) const {
    if (!given(i)) return std::nullopt;
    return str(i);
}
std::vector<double> Call::f64s(std::size_t i) const {
    return convert(i, to_f64s);
}
std::optional<std::vector<double>> Call::opt_f64s(std::size_t i) const {
    if (!given(i)) return std::nullopt;
    return f64s(i);
}
std::vector<std::uint64_t> Call::u64s(std::size_t i) const {
    return convert(i, to_u64s);
}
std::vector<std::string> Call::strs(std::size_t i) const {
    return convert(i, to_strs);
}
std::vector<std::vector<double>> Call::f64_rows(std::size_t i) const {
    return convert(i, to_f64_rows);
}
std::array<double, 2> Call::pair(std::size_t i) const {
    return convert(i, to_pair);
}
std::vector<std::array<double, 2>> Call::pairs(std::size_t i) const {
    return convert(i, to_pairs);
}
std::string Call::path(std::size_t i) const {
    return convert(i, to_path);
}

// Results.

Ref none() {
    return Ref::borrow(Py_None);
}
Ref to_py(double value) {
    // PyFloat_FromDouble returns a new reference, so it is stolen rather than borrowed.
    return Ref::steal(check(PyFloat_FromDouble(value)));
}
Ref to_py(std::int64_t value) {
    return Ref::steal(check(PyLong_FromLongLong(value)));
}
Ref to_py(std::uint64_t value) {
    return Ref::steal(check(PyLong_FromUnsignedLongLong(value)));
}
Ref to_py_bool(bool value) {
    // True and False are shared singletons that are never created, so they are borrowed instead of
    // stolen.
    return Ref::borrow(value ? Py_True : Py_False);
}
Ref to_py(std::string_view value) {
    return Ref::steal(
        check(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()))));
}

namespace {
// work(value) is what one element costs (an element may itself be a long list).
template <class V, class F, class W> Ref list_of(const V& values, F&& item, W&& work) {
    // PyList_New leaves every slot empty. Each one is filled exactly once below, and a throw
    // midway drops the partly filled list through its Ref.
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    OutputBudget budget; // results sized by a caller's count are built with the lock held
    for (std::size_t k = 0; k < values.size(); ++k) {
        // The budget is spent before each element is built, so an interrupt can stop a long build
        // before the next allocation.
        budget.spend(work(values[k]));
        Ref element = item(values[k]);
        // PyList_SET_ITEM steals the reference, so the element gives its reference up instead of
        // releasing it.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), element.release());
    }
    return list;
}
} // namespace

Ref to_py(const std::vector<double>& values) {
    return float_list(std::span<const double>(values));
}
Ref to_py(const std::vector<std::string>& values) {
    return list_of(
        values, [](const std::string& v) { return to_py(std::string_view(v)); },
        [](const std::string& v) { return 4 + v.size() / 16; });
}
Ref to_py(const std::vector<std::uint64_t>& values) {
    // Each integer costs one unit of work, whatever its size.
    return list_of(values, [](std::uint64_t v) { return to_py(v); }, [](std::uint64_t) { return 1; });
}
// Rows weigh what they hold: a row's own list looks only every million values, so many short rows
// would otherwise never look.
Ref to_py(const std::vector<std::vector<double>>& rows) {
    return list_of(
        rows, [](const std::vector<double>& row) { return to_py(row); },
        [](const std::vector<double>& row) { return 4 + row.size(); });
}
Ref to_py(const std::vector<std::vector<bool>>& rows) {
    return list_of(
        rows,
        [](const std::vector<bool>& row) {
            Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(row.size()))));
            for (std::size_t k = 0; k < row.size(); ++k) {
                // The test is true at k = 65535, 131071 and so on, which puts one look after every
                // 65536 values inside a single long row.
                if ((k & 0xffff) == 0xffff) look_or_let_the_lock_go();
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), to_py_bool(row[k]).release());
            }
            return list;
        },
        [](const std::vector<bool>& row) { return 4 + row.size() / 4; });
}
Ref to_py(const std::map<std::string, double>& values) {
    Ref dict = Ref::steal(check(PyDict_New()));
    OutputBudget budget;
    for (const auto& [key, value] : values) {
        // The fixed 64 is charged for each entry regardless of key length.
        budget.spend(64); // a text, a float and an insertion
        const Ref k = to_py(std::string_view(key));
        const Ref v = to_py(value);
        // PyDict_SetItem does not steal its arguments, so k and v drop their own references at the
        // end of each iteration. Entries go in ascending key order, because that is the map's
        // iteration order.
        if (PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) throw PythonError::fetch();
    }
    return dict;
}

Ref tuple_of(std::initializer_list<PyObject*> borrowed_items) {
    Ref tuple = Ref::steal(check(PyTuple_New(static_cast<Py_ssize_t>(borrowed_items.size()))));
    Py_ssize_t k = 0;
    for (PyObject* item : borrowed_items) {
        // PyTuple_SET_ITEM steals a reference, so each borrowed item gets its own reference first.
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple.get(), k++, item);
    }
    return tuple;
}

} // namespace zandrel::py
