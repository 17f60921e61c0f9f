// NumPy input and output. The NumPy C API stays inside numpy.cpp; bodies see plain vectors.
#pragma once

#include "py/frame/call.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zandrel::py {

// Imports the NumPy C API; the module entry calls it once.
void ensure_numpy();

enum class ElementType : std::uint8_t { Float64, Bool, UInt64 };

// An array argument held for the call: a float64 (or bool) ndarray of the expected rank.
struct ArrayRef {
    Ref array;
    int ndim = 0;
    std::size_t rows = 0;           // first extent
    std::size_t cols = 1;           // product of the extents after the first (1 for one-dimensional arrays)
    std::vector<std::size_t> shape; // every extent
    const void* data = nullptr;
    bool c_contiguous = false;
    bool f_contiguous = false;
};

// Extraction: an ndarray (or subclass) whose dtype is equivalent to the element type and whose rank is
// ndim (any rank when ndim < 0); anything else is a TypeError.
ArrayRef to_array(PyObject* object, ElementType element, int ndim);
ArrayRef array_arg(const Call& call, std::size_t i, ElementType element, int ndim);

// The values of a C- or Fortran-contiguous float64 array in row-major index order, whatever its rank; other
// layouts are refused with TypeError "The given array is not contiguous".
std::vector<double> contiguous_values(const ArrayRef& array);

// A two-dimensional float64 argument as one row-major buffer.
struct RowMajorMatrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> values; // element (i, j) at i * cols + j
};

// Argument i as a one-dimensional float64 array copied into a vector, or as a row-major matrix. A wrong type,
// dtype or rank names the parameter; a layout that is not contiguous is refused unwrapped.
std::vector<double> f64_vector_arg(const Call& call, std::size_t i);
RowMajorMatrix f64_matrix_arg(const Call& call, std::size_t i);
// The values of a contiguous one-dimensional uint64 array; TypeError "The given array is not contiguous"
// otherwise.
std::vector<std::uint64_t> contiguous_u64_values(const ArrayRef& array);

// One vector per matrix row, elements copied. ValueError "{name} must be two-dimensional" unless the array
// has two axes; TypeError "The given array is not contiguous" unless it is C- or Fortran-contiguous.
std::vector<std::vector<double>> numpy_matrix_to_rows(ArrayRef array, std::string_view name);
std::vector<std::vector<std::uint8_t>> numpy_bool_matrix_to_rows(ArrayRef array, std::string_view name);

// A new one-dimensional float64 array that owns the values' memory.
Ref to_numpy(std::vector<double> values);

} // namespace zandrel::py
