// Entry point of the extension module.
#include <Python.h>

static PyModuleDef varneth_module = {PyModuleDef_HEAD_INIT, "varneth", "Varneth: an embedded Lisp-family language.", -1,
                                     nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_varneth(void) { return PyModule_Create(&varneth_module); }
