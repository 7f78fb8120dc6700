// Our small RAII layer over the Python C API.
#include "src/python.h"
