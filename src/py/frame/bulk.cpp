/*
 * Converts Python number sequences into vectors of double or float and builds Python float lists
 * back from such vectors. A buffer exporter of the expected rank with a one-code float64 or
 * float32 format is copied straight from its memory, following its strides. Anything else goes
 * item by item through the generic converters, and each row of a two-level sequence may take
 * either path on its own. Long loops that run with the lock held look for interrupts now and then,
 * and the list builders charge an output budget.
 */
#include "py/frame/bulk.h"

#include "py/frame/call.h"
#include "py/frame/interrupt.h"
#include "py/frame/convert.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace zandrel::py {
namespace {

// None sends the caller to the element-wise path.
enum class Scalar { None, F64, F32 };

// Native-order float64 or float32 element formats; others (integers, float16, swapped byte order) are left
// to the element-wise path.
Scalar scalar_of(const Py_buffer& view) {
    // A buffer without a format string is unsigned bytes by the buffer protocol, so it lands on
    // None.
    const char* format = view.format != nullptr ? view.format : "B";
    // At most one byte-order prefix is skipped: "<d" becomes 'd' and gives F64 when itemsize is 8,
    // while ">d" keeps its '>' and fails the one-character test below.
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    if (format[0] == 0 || format[1] != 0) return Scalar::None;
    if (format[0] == 'd' && view.itemsize == 8) return Scalar::F64;
    if (format[0] == 'f' && view.itemsize == 4) return Scalar::F32;
    return Scalar::None;
}

// The buffer of a sequence of the given rank holding floats; released on scope exit. Exporters that refuse
// are left to the element-wise path.
class FloatView {
public:
    // A failed buffer request or a rank mismatch leaves scalar_ at None, and the caller falls back
    // to reading items.
    FloatView(PyObject* object, int ndim) {
        if (!PyObject_CheckBuffer(object) || !PySequence_Check(object)) return;
        // RECORDS_RO asks for shape, strides and format. A refusal's pending error is cleared so
        // the fallback can run.
        if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return;
        }
        // Set only after a successful request, so the destructor releases exactly the buffers it
        // obtained.
        held_ = true;
        if (view_.ndim == ndim) scalar_ = scalar_of(view_);
    }
    ~FloatView() {
        if (held_) PyBuffer_Release(&view_);
    }
    FloatView(const FloatView&) = delete;
    FloatView& operator=(const FloatView&) = delete;

    explicit operator bool() const { return scalar_ != Scalar::None; }
    std::size_t extent(int axis) const { return static_cast<std::size_t>(view_.shape[axis]); }

    // The elements in logical (row-major index) order, appended to out.
    template <class T> void append(std::vector<T>& out) const {
        // A rank-1 view is read as one row: shape (5,) gives rows 1, cols 5 and row stride 0.
        const bool flat = view_.ndim == 1;
        const std::size_t rows = flat ? 1 : extent(0), cols = flat ? extent(0) : extent(1);
        const Py_ssize_t row_stride = flat ? 0 : view_.strides[0];
        const Py_ssize_t col_stride = flat ? view_.strides[0] : view_.strides[1];
        const std::size_t start = out.size();
        // The existing contents of out are kept; new elements fill the tail from index start.
        out.resize(start + rows * cols);
        const char* base = static_cast<const char*>(view_.buf);
        if (scalar_ == Scalar::F64)
            copy<double>(base, row_stride, col_stride, rows, cols, out.data() + start);
        else
            copy<float>(base, row_stride, col_stride, rows, cols, out.data() + start);
    }

private:
    template <class S, class T>
    static void copy(const char* base, Py_ssize_t row_stride, Py_ssize_t col_stride, std::size_t rows,
                     std::size_t cols, T* target) {
        // Rows are dense when the element step equals the element size. The memcpy fast path also
        // needs the same element type, so float32 read into double goes element by element.
        const bool dense_rows = col_stride == static_cast<Py_ssize_t>(sizeof(S));
        // Arrays run to gigabytes, copied with the lock held: a look for Ctrl-C per slice of elements.
        constexpr std::size_t kSlice = std::size_t{1} << 18;
        InterruptBudget budget;
        for (std::size_t i = 0; i < rows; ++i) {
            const char* row = base + static_cast<Py_ssize_t>(i) * row_stride;
            T* out = target + i * cols;
            // Each row is charged its width plus 8, so even very short rows add to the budget.
            budget.spend(8 + cols);
            if (dense_rows && std::is_same_v<S, T>) {
                // Whole slices of 2^18 = 262144 elements are copied at once, with a check between
                // slices but none before the first.
                for (std::size_t j = 0; j < cols; j += kSlice) {
                    if (j != 0) check_interrupt();
                    std::memcpy(out + j, row + j * sizeof(S), std::min(kSlice, cols - j) * sizeof(S));
                }
                continue;
            }
            for (std::size_t j = 0; j < cols; ++j) {
                // Fires at j = 262143, 524287, and so on: once per slice within a row.
                if ((j & (kSlice - 1)) == kSlice - 1) check_interrupt();
                S value; // memcpy: exporters need not align their elements
                std::memcpy(&value, row + static_cast<Py_ssize_t>(j) * col_stride, sizeof(S));
                out[j] = static_cast<T>(value);
            }
        }
    }

    Py_buffer view_{};
    bool held_ = false;
    Scalar scalar_ = Scalar::None;
};

// Narrowing to float may round. For double this is the identity.
template <class T> T narrowed(double value) {
    return static_cast<T>(value);
}

} // namespace

template <class T> void append_numbers(PyObject* sequence, std::vector<T>& out) {
    // The view dies at the end of this if statement, so the buffer is released before the fallback
    // walks the items.
    if (FloatView view(sequence, 1); view) {
        view.append(out);
        return;
    }
    const std::size_t n = static_cast<std::size_t>(checked_sequence_size(sequence));
    if (out.empty()) out.reserve(n); // appends to a longer buffer keep its geometric growth
    for_each_item(sequence, [&](PyObject* item) {
        // Exact floats are read directly; subclasses and other numbers go through to_f64.
        out.push_back(narrowed<T>(PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : to_f64(item)));
    });
}

template <class T> NumberRows<T> read_number_rows(PyObject* sequence) {
    NumberRows<T> rows;
    if (FloatView view(sequence, 2); view) {
        // In the 2-D fast path every row has the same width: shape (3, 4) gives offsets 0, 4, 8,
        // 12.
        const std::size_t count = view.extent(0), width = view.extent(1);
        view.append(rows.values);
        rows.offsets.resize(count + 1);
        for (std::size_t r = 0; r <= count; ++r)
            rows.offsets[r] = r * width;
        return rows;
    }
    rows.offsets.reserve(static_cast<std::size_t>(checked_sequence_size(sequence)) + 1);
    // Each row is appended through append_numbers, so rows may differ in length and each may be a
    // buffer itself.
    for_each_item(sequence, [&](PyObject* item) {
        append_numbers(item, rows.values);
        rows.offsets.push_back(rows.values.size());
    });
    return rows;
}

template <class T> Ref float_list(std::span<const T> values) {
    // The list starts with empty slots. Each slot is filled in order, and PyList_SET_ITEM takes
    // over the new float's reference.
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    OutputBudget budget; // results sized by a caller's count are built with the lock held
    for (std::size_t k = 0; k < values.size(); ++k) {
        // One unit is charged per element.
        budget.spend(1);
        PyObject* item = PyFloat_FromDouble(static_cast<double>(values[k]));
        if (item == nullptr) throw PythonError::fetch();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
    }
    return list;
}

template <class T> Ref float_row_lists(const T* values, std::size_t rows, std::size_t cols) {
    const CollectorPause pause;
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(rows))));
    OutputBudget budget; // each row's own budget never fills when rows are short
    for (std::size_t r = 0; r < rows; ++r) {
        // The outer budget charges each row its width plus 4, on top of what the inner list
        // charges per element.
        budget.spend(4 + cols);
        Ref row = float_list(std::span<const T>(values + r * cols, cols));
        // release hands the row's reference to the slot in the outer list.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), row.release());
    }
    return list;
}

// Only double and float are instantiated, matching the two element types the buffer path can read.
template void append_numbers<double>(PyObject*, std::vector<double>&);
template void append_numbers<float>(PyObject*, std::vector<float>&);
template NumberRows<double> read_number_rows<double>(PyObject*);
template NumberRows<float> read_number_rows<float>(PyObject*);
template Ref float_list<double>(std::span<const double>);
template Ref float_list<float>(std::span<const float>);
template Ref float_row_lists<double>(const double*, std::size_t, std::size_t);
template Ref float_row_lists<float>(const float*, std::size_t, std::size_t);

} // namespace zandrel::py
