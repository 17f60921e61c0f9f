// Conversions of single Python objects into native values. Each throws a PythonError; a TypeError is
// re-raised by the call's accessor with the parameter's name ("argument '{}': {}").
#pragma once

#include "base/interrupt.h"
#include "py/frame/error.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::py {

double to_f64(PyObject* object);
std::int64_t to_i64(PyObject* object);
std::uint64_t to_u64(PyObject* object); // negative values: the interpreter's OverflowError, never wrapped
std::uint8_t to_u8(PyObject* object);   // above 255: OverflowError
bool to_bool(PyObject* object);         // bool or a NumPy boolean scalar
std::string to_str(PyObject* object);
// A path from str or os.PathLike whose path is text. A NUL inside is refused as Python's open does
// (ValueError "embedded null byte"), never cut short.
std::string to_path(PyObject* object);
// The same refusal for paths converted otherwise (bytes paths).
std::string refuse_embedded_nul(std::string path);
// A str, bytes or os.PathLike path; bytes are the file system's own name bytes.
std::string to_fs_path(PyObject* object);
std::vector<double> to_f64s(PyObject* object);
std::vector<std::uint64_t> to_u64s(PyObject* object);
std::vector<std::int64_t> to_i64s(PyObject* object);
std::vector<bool> to_bools(PyObject* object); // bool items or NumPy boolean scalars (a bool array qualifies)
std::vector<std::string> to_strs(PyObject* object);
std::vector<std::vector<double>> to_f64_rows(PyObject* object);

// The items of a tuple (or subclass) of exactly n items, borrowed. The module-wide rule for fixed-length
// tuples: a non-tuple is a TypeError (named by the call's accessor); a tuple of another length is ValueError
// "expected tuple of length {}, but got tuple of length {}", which no accessor prefixes.
PyObject* const* fixed_tuple_items(PyObject* object, Py_ssize_t n);
// A pair of floats: a 2-tuple of numbers; a point list: a sequence (not a str) of such pairs.
std::array<double, 2> to_pair(PyObject* object);
std::vector<std::array<double, 2>> to_pairs(PyObject* object);

// Applies item to every element of a sequence argument; a str is refused as a list. A look for Ctrl-C comes
// every kItemsPerCheck items: an item may be a tuple of texts (a frame row), converted with the lock held.
template <class F> void for_each_item(PyObject* sequence, F&& item);
Py_ssize_t checked_sequence_size(PyObject* object);

inline constexpr std::uint64_t kItemsPerCheck = 1 << 14;

template <class F> void for_each_item(PyObject* sequence, F&& item) {
    Py_ssize_t n = checked_sequence_size(sequence);
    constexpr std::uint64_t work = kInterruptWork / kItemsPerCheck;
    if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
        PyObject** items = PySequence_Fast_ITEMS(sequence);
        InterruptBudget budget;
        for (Py_ssize_t k = 0; k < n; ++k) {
            budget.spend(work);
            item(items[k]);
        }
        return;
    }
    InterruptBudget budget;
    for (Py_ssize_t k = 0; k < n; ++k) {
        budget.spend(work);
        Ref element = Ref::steal(PySequence_GetItem(sequence, k));
        if (!element) throw PythonError::fetch();
        item(element.get());
    }
}

} // namespace zandrel::py
