// Numbers in bulk: sequences of numbers read into one contiguous buffer, and float lists built in one pass.
// A sequence that exports a float64 or float32 buffer of the expected rank (a NumPy array, array.array,
// memoryview) is copied straight from its memory; a list or tuple is read item by item without further
// calls for exact floats; anything else goes through to_f64 element by element, so values and errors are
// those of the element-wise conversions.
#pragma once

#include "py/frame/ref.h"

#include <cstddef>
#include <span>
#include <vector>

namespace zandrel::py {

// Appends the numbers of one flat sequence (a str is refused as a list).
template <class T> void append_numbers(PyObject* sequence, std::vector<T>& out);

// A sequence of number sequences, held back to back; row r is values[offsets[r], offsets[r + 1]). Rows may
// differ in length.
template <class T> struct NumberRows {
    std::vector<T> values;
    std::vector<std::size_t> offsets{0};
    std::size_t rows() const { return offsets.size() - 1; }
};
template <class T> NumberRows<T> read_number_rows(PyObject* sequence);

// Keeps the cyclic garbage collector from running while a result of many new containers is built: each
// collection would walk every list made so far, and none of them can be part of a cycle yet. The
// collector's earlier state returns with the guard.
class CollectorPause {
public:
    CollectorPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// A list of floats, and a list of `rows` lists of `cols` floats cut from a row-major block.
template <class T> Ref float_list(std::span<const T> values);
template <class T> Ref float_row_lists(const T* values, std::size_t rows, std::size_t cols);

extern template void append_numbers<double>(PyObject*, std::vector<double>&);
extern template void append_numbers<float>(PyObject*, std::vector<float>&);
extern template NumberRows<double> read_number_rows<double>(PyObject*);
extern template NumberRows<float> read_number_rows<float>(PyObject*);
extern template Ref float_list<double>(std::span<const double>);
extern template Ref float_list<float>(std::span<const float>);
extern template Ref float_row_lists<double>(const double*, std::size_t, std::size_t);
extern template Ref float_row_lists<float>(const float*, std::size_t, std::size_t);

} // namespace zandrel::py
