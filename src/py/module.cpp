// zandrel._native: the extension module entry.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "zandrel._native",
    "Spatial and temporal machine learning: boosted trees, forecasting, geostatistics and graph models.", -1,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__native() {
    PyObject* module = PyModule_Create(&native_module);
    if (module == nullptr) return nullptr;
    PyObject* all = PyList_New(0);
    if (all == nullptr || PyModule_AddObject(module, "__all__", all) < 0) {
        Py_XDECREF(all);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
