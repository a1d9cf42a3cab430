/* A NumPy data allocator for the tests that calls back into Python, as a program's own
 * allocator may: once armed, the allocation of the given index (counting only those of at
 * least `min_bytes`) runs the callback, with the interpreter lock taken, before it allocates.
 * Memory comes from the C library; the callback's own allocations are not counted. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include <stdlib.h>

static PyObject *callback = NULL; /* called once, then dropped */
static long long fire_at = -1;
static long long seen = 0;
static size_t min_bytes = 0;
static int running = 0;

static void allocation(size_t bytes) {
  if (running || bytes < min_bytes) return;
  long long index = seen++;
  if (callback == NULL || index != fire_at) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  running = 1;
  PyObject *pending = PyErr_GetRaisedException();
  PyObject *cb = callback;
  callback = NULL;
  PyObject *result = PyObject_CallNoArgs(cb);
  if (result == NULL)
    PyErr_WriteUnraisable(cb);
  else
    Py_DECREF(result);
  Py_DECREF(cb);
  PyErr_SetRaisedException(pending);
  running = 0;
  PyGILState_Release(gil);
}

static void *h_malloc(void *ctx, size_t size) {
  (void)ctx;
  allocation(size);
  return malloc(size);
}

static void *h_calloc(void *ctx, size_t nelem, size_t elsize) {
  (void)ctx;
  allocation(nelem * elsize);
  return calloc(nelem, elsize);
}

static void *h_realloc(void *ctx, void *ptr, size_t size) {
  (void)ctx;
  allocation(size);
  return realloc(ptr, size);
}

static void h_free(void *ctx, void *ptr, size_t size) {
  (void)ctx;
  (void)size;
  free(ptr);
}

static PyDataMem_Handler handler = {
    "vorn_tests_reentrant", 1, {NULL, h_malloc, h_calloc, h_realloc, h_free}};

static PyObject *install(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  PyObject *capsule = PyCapsule_New(&handler, "mem_handler", NULL);
  if (capsule == NULL) return NULL;
  PyObject *old = PyDataMem_SetHandler(capsule);
  Py_DECREF(capsule);
  if (old == NULL) return NULL;
  Py_DECREF(old);
  Py_RETURN_NONE;
}

/* count(min_bytes): from now on, counts the allocations of at least min_bytes, from 0. */
static PyObject *count(PyObject *self, PyObject *arg) {
  (void)self;
  Py_ssize_t n = PyLong_AsSsize_t(arg);
  if (n < 0 && PyErr_Occurred()) return NULL;
  min_bytes = (size_t)n;
  seen = 0;
  Py_CLEAR(callback);
  Py_RETURN_NONE;
}

/* arm(callback, index): the allocation of that index (as count() numbers them) calls back. */
static PyObject *arm(PyObject *self, PyObject *args) {
  (void)self;
  PyObject *cb;
  long long index;
  if (!PyArg_ParseTuple(args, "OL", &cb, &index)) return NULL;
  Py_INCREF(cb);
  Py_XSETREF(callback, cb);
  fire_at = index;
  Py_RETURN_NONE;
}

/* counted(): the allocations counted since count(), and whether the callback is still due. */
static PyObject *counted(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  return Py_BuildValue("LO", seen, callback != NULL ? Py_True : Py_False);
}

static PyMethodDef methods[] = {{"install", install, METH_NOARGS, NULL},
                                {"count", count, METH_O, NULL},
                                {"arm", arm, METH_VARARGS, NULL},
                                {"counted", counted, METH_NOARGS, NULL},
                                {NULL, NULL, 0, NULL}};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, .m_name = "reentrant_allocator", .m_size = -1, .m_methods = methods};

PyMODINIT_FUNC PyInit_reentrant_allocator(void) {
  import_array();
  return PyModule_Create(&module);
}
