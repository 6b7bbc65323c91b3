// The wake-up slot and the wake-up call.
#include <Python.h>

#include "util.h"

#include "trace.h"

#include <cstdio>

PyObject *g_pyidlewakeup = nullptr;

void util_set_wakeup(PyObject *callable)
{
    Py_INCREF(callable);
    PyObject *old = g_pyidlewakeup;
    g_pyidlewakeup = callable;
    // Given back last: its destructor may run code that reads the slot.
    Py_XDECREF(old);
}

void util_wakeup_idle()
{
    PyObject *callable = g_pyidlewakeup;
    if (!callable)
        return;
    // Hold the callable for the call: it may replace itself through `init`.
    Py_INCREF(callable);
    PyObject *result = PyObject_CallFunctionObjArgs(callable, NULL);
    Py_DECREF(callable);
    if (!result) {
        trace_printf("util_wakeup_idle failed");
        // A Ctrl-C that landed in the callable is the user's, not the
        // callable's: dropped with the error, it would never reach the host,
        // so it is signalled again for the host's next bytecode.
        bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        PyErr_Clear();
        if (interrupted)
            PyErr_SetInterrupt();
        return;
    }
    Py_DECREF(result);
}
