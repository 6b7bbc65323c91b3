/* The graphics layer's bridge to pycairo for Python 3 hosts: the address of
 * the cairo_t inside a cairo.Context, read through pycairo's public C
 * interface, so that gfxlayer can hand it to pf_cairo_context_create. It
 * keeps no reference: gfxlayer holds the Python object, and the layer its
 * own reference to the cairo_t. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <py3cairo.h>

static PyObject *context_address(PyObject *self, PyObject *context)
{
    (void)self;
    if (!PyObject_TypeCheck(context, &PycairoContext_Type)) {
        PyErr_Format(PyExc_TypeError, "a cairo.Context is required, not %.200s",
                     Py_TYPE(context)->tp_name);
        return NULL;
    }
    return PyLong_FromVoidPtr(PycairoContext_GET(context));
}

static PyMethodDef methods[] = {
    {"context_address", context_address, METH_O,
     "context_address(context) -> int\n\n"
     "The address of the cairo_t of the cairo.Context `context`, valid while\n"
     "`context` lives. Raises TypeError for anything else."},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_gfxlayer_cairo",
                                    "The graphics layer's bridge to pycairo.", -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__gfxlayer_cairo(void)
{
    /* Without pycairo the import fails, saying so. */
    if (import_cairo() < 0)
        return NULL;
    return PyModule_Create(&module);
}
