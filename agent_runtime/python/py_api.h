// The one place that includes Python.h, so that every file of the module builds against
// the same stable ABI floor (CPython 3.10).
#pragma once

#ifndef Py_LIMITED_API
#error "the module builds against the stable ABI only; define Py_LIMITED_API"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>
