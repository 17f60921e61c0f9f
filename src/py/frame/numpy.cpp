// Converts numpy arrays to and from native vectors for argument and result conversion. to_array
// checks the type, rank and dtype and records the shape, data pointer and contiguity in an
// ArrayRef without copying. contiguous_values, contiguous_u64_values and matrix_rows then copy
// that data into row-major vectors, and a copy taken in Fortran order is rearranged. Long copies
// look for Ctrl-C through check_interrupt or an InterruptBudget. to_numpy goes the other way: it
// hands a vector to a capsule that the new array keeps as its base. These two macros must come
// before the numpy header.
#define PY_ARRAY_UNIQUE_SYMBOL zandrel_py_frame_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "py/frame/numpy.h"

#include "base/interrupt.h"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace zandrel::py {
namespace {

// Any element type other than Float64 or UInt64 maps to the numpy bool type; type_label below
// follows the same split.
int type_number(ElementType element) {
    switch (element) {
    case ElementType::Float64:
        return NPY_DOUBLE;
    case ElementType::UInt64:
        return NPY_UINT64;
    default:
        return NPY_BOOL;
    }
}
const char* type_label(ElementType element) {
    switch (element) {
    case ElementType::Float64:
        return "float64";
    case ElementType::UInt64:
        return "uint64";
    default:
        return "bool";
    }
}

// The dtype's text comes from str() of its descriptor. If that fails, the error is cleared and "?"
// is used, so that only the TypeError built here is raised.
[[gnu::cold]] PythonError dtype_mismatch(PyArrayObject* array, ElementType element) {
    Ref text = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    const char* name = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (name == nullptr) {
        PyErr_Clear();
        name = "?";
    }
    return type_error(std::string("array of dtype ") + name + " cannot be converted to " +
                      type_label(element));
}

[[gnu::cold]] PythonError not_contiguous() {
    return PythonError::fixed(ExcClass::Type, "The given array is not contiguous");
}

// Arrays run to gigabytes and are copied with the lock held: a look for Ctrl-C per slice of elements.
constexpr std::size_t kSlice = std::size_t{1} << 18;

// Copies in slices of kSlice (262144) elements, with a check before each slice except the first.
// For n = 600000, the slices start at 0, 262144 and 524288, the last one 75712 long, so two checks
// run.
template <class E> std::vector<E> copied(const E* data, std::size_t n) {
    std::vector<E> out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; k += kSlice) {
        if (k != 0) check_interrupt();
        out.insert(out.end(), data + k, data + k + std::min(kSlice, n - k));
    }
    return out;
}

// Both memory orders give row-major rows. Each row charges the budget 16 plus its column count for
// a C-order copy. A Fortran-order copy charges 16 plus four times the column count, because it
// reads element (i, j) at j * rows + i, strided across columns.
template <class E> std::vector<std::vector<E>> matrix_rows(const ArrayRef& array, std::string_view name) {
    if (array.ndim != 2) throw value_error(std::string(name) + " must be two-dimensional");
    if (!array.c_contiguous && !array.f_contiguous) throw not_contiguous();
    const E* data = static_cast<const E*>(array.data);
    std::vector<std::vector<E>> rows;
    rows.reserve(array.rows);
    InterruptBudget budget;
    for (std::size_t i = 0; i < array.rows; ++i) {
        budget.spend(16 + (array.c_contiguous ? array.cols : 4 * array.cols));
        if (array.c_contiguous) {
            rows.emplace_back(data + i * array.cols, data + (i + 1) * array.cols);
        } else {
            std::vector<E> row(array.cols);
            for (std::size_t j = 0; j < array.cols; ++j)
                row[j] = data[j * array.rows + i];
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// Runs when the capsule is destroyed, which frees the vector whose buffer the array uses.
void free_owned_values(PyObject* capsule) {
    delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, "zandrel.values"));
}

} // namespace

void ensure_numpy() {
    // A non-null API table means numpy has already been imported, so later calls do nothing.
    if (PyArray_API != nullptr) return;
    if (_import_array() < 0) throw PythonError::fetch();
}

ArrayRef to_array(PyObject* object, ElementType element, int ndim) {
    if (!PyArray_Check(object)) throw PythonError::type_mismatch(object, "numpy.ndarray");
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    // A negative ndim accepts any rank.
    if (ndim >= 0 && PyArray_NDIM(array) != ndim) {
        throw type_error("array of " + std::to_string(PyArray_NDIM(array)) +
                         " dimensions cannot be converted to " + std::to_string(ndim) + " dimensions");
    }
    // The descriptor for the wanted type is a new reference, dropped right after the equivalence
    // test.
    PyArray_Descr* wanted = PyArray_DescrFromType(type_number(element));
    bool same = PyArray_EquivTypes(PyArray_DESCR(array), wanted);
    Py_DECREF(wanted);
    if (!same) throw dtype_mismatch(array, element);
    ArrayRef ref;
    ref.array = Ref::borrow(object);
    ref.ndim = PyArray_NDIM(array);
    const npy_intp* shape = PyArray_DIMS(array);
    // A 0-d array counts as one row. cols is the product of every axis after the first, so shape
    // {5, 3, 2} gives rows 5 and cols 6.
    ref.rows = ref.ndim >= 1 ? static_cast<std::size_t>(shape[0]) : 1;
    ref.cols = 1;
    for (int axis = 1; axis < ref.ndim; ++axis)
        ref.cols *= static_cast<std::size_t>(shape[axis]);
    ref.shape.assign(shape, shape + ref.ndim);
    ref.data = PyArray_DATA(array);
    ref.c_contiguous = PyArray_IS_C_CONTIGUOUS(array);
    ref.f_contiguous = PyArray_IS_F_CONTIGUOUS(array);
    return ref;
}

ArrayRef array_arg(const Call& call, std::size_t i, ElementType element, int ndim) {
    return call.convert(i, [&](PyObject* object) { return to_array(object, element, ndim); });
}

std::vector<double> contiguous_values(const ArrayRef& array) {
    if (!array.c_contiguous && !array.f_contiguous) throw not_contiguous();
    const double* data = static_cast<const double*>(array.data);
    std::size_t n = array.rows * array.cols;
    // A C-order array, or an array of rank below two (where both orders agree), is a straight
    // copy.
    if (array.c_contiguous || array.ndim < 2) return copied(data, n);
    std::vector<double> values(n);
    if (array.ndim == 2) {
        InterruptBudget budget;
        // A two-dimensional Fortran array is transposed one column at a time. Element (i, j) moves
        // from j * rows + i to i * cols + j, so a 2x3 array's element (1, 2) moves from index 5 to
        // index 5.
        for (std::size_t j = 0; j < array.cols; ++j) {
            budget.spend(4 * array.rows + 8); // strided writes
            for (std::size_t i = 0; i < array.rows; ++i)
                values[i * array.cols + j] = data[j * array.rows + i];
        }
        return values;
    }
    // Fortran order of any rank: walk the row-major index, the last axis fastest, and find each element
    // at the sum of index times column-major stride.
    const std::size_t rank = array.shape.size();
    // stride[k] is the product of the axes before k. For shape {2, 3, 4}, the strides are {1, 2,
    // 6}. Stepping the last index adds 6 to the offset; after four steps it subtracts 6 * 4,
    // resets that index, and steps the middle axis by 2.
    std::vector<std::size_t> stride(rank, 1), index(rank, 0);
    for (std::size_t k = 1; k < rank; ++k)
        stride[k] = stride[k - 1] * array.shape[k - 1];
    std::size_t offset = 0;
    for (std::size_t out = 0; out < n; ++out) {
        // A check runs once every kSlice elements, when out is kSlice - 1 modulo kSlice.
        if ((out & (kSlice - 1)) == kSlice - 1) check_interrupt();
        values[out] = data[offset];
        for (std::size_t k = rank; k-- > 0;) {
            offset += stride[k];
            if (++index[k] < array.shape[k]) break;
            offset -= stride[k] * index[k];
            index[k] = 0;
        }
    }
    return values;
}

std::vector<double> f64_vector_arg(const Call& call, std::size_t i) {
    return contiguous_values(array_arg(call, i, ElementType::Float64, 1));
}

std::vector<std::uint64_t> contiguous_u64_values(const ArrayRef& array) {
    // Only C order is accepted, and rows elements are copied, which is the first axis's length.
    if (!array.c_contiguous) throw not_contiguous();
    const auto* data = static_cast<const std::uint64_t*>(array.data);
    return copied(data, array.rows);
}

RowMajorMatrix f64_matrix_arg(const Call& call, std::size_t i) {
    ArrayRef array = array_arg(call, i, ElementType::Float64, 2);
    RowMajorMatrix matrix;
    matrix.rows = array.rows;
    matrix.cols = array.cols;
    matrix.values = contiguous_values(array);
    return matrix;
}

std::vector<std::vector<double>> numpy_matrix_to_rows(ArrayRef array, std::string_view name) {
    return matrix_rows<double>(array, name);
}

std::vector<std::vector<std::uint8_t>> numpy_bool_matrix_to_rows(ArrayRef array, std::string_view name) {
    return matrix_rows<std::uint8_t>(array, name);
}

// The capsule owns the vector, and the array points into its buffer. The vector is freed by hand
// only if the capsule cannot be made. Otherwise PyArray_SetBaseObject takes the capsule's
// reference, so the buffer lives as long as the array.
Ref to_numpy(std::vector<double> values) {
    auto* owned = new std::vector<double>(std::move(values));
    Ref capsule = Ref::steal(PyCapsule_New(owned, "zandrel.values", free_owned_values));
    if (!capsule) {
        delete owned;
        throw PythonError::fetch();
    }
    npy_intp size = static_cast<npy_intp>(owned->size());
    Ref array = Ref::steal(check(PyArray_SimpleNewFromData(1, &size, NPY_DOUBLE, owned->data())));
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
        throw PythonError::fetch();
    return array;
}

} // namespace zandrel::py
