// Our small RAII layer over the Python C API: owned and borrowed references, error translation,
// argument parsing by keyword. Only API functions that PyPy's C API layer also provides are used.
#pragma once
#include <Python.h>
