"""A NumPy data allocator made of Python functions, installed through NumPy's C API by ctypes,
so that nothing is compiled. For child processes: the arrays it made must never reach a
finalising interpreter, so a child that installs one ends with os._exit."""

import ctypes

import numpy as np

VOIDP, SIZE = ctypes.c_void_p, ctypes.c_size_t
MALLOC = ctypes.CFUNCTYPE(VOIDP, VOIDP, SIZE)
CALLOC = ctypes.CFUNCTYPE(VOIDP, VOIDP, SIZE, SIZE)
REALLOC = ctypes.CFUNCTYPE(VOIDP, VOIDP, VOIDP, SIZE)
FREE = ctypes.CFUNCTYPE(None, VOIDP, VOIDP, SIZE)


class Allocator(ctypes.Structure):
    _fields_ = [
        ("ctx", VOIDP),
        ("malloc", MALLOC),
        ("calloc", CALLOC),
        ("realloc", REALLOC),
        ("free", FREE),
    ]


class Handler(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char * 127),
        ("version", ctypes.c_uint8),
        ("allocator", Allocator),
    ]


_installed = []  # a handler lives as long as the arrays it made: here, the process


def install(name, malloc, calloc, realloc, free):
    """NumPy allocates array data through these (of the types above) from now on."""
    handler = Handler(name, 1, Allocator(None, malloc, calloc, realloc, free))
    _installed.append(handler)
    capsule_new = ctypes.pythonapi.PyCapsule_New
    capsule_new.restype, capsule_new.argtypes = ctypes.py_object, [VOIDP, ctypes.c_char_p, VOIDP]
    capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    capsule_pointer.restype, capsule_pointer.argtypes = VOIDP, [ctypes.py_object, ctypes.c_char_p]
    api = capsule_pointer(np._core._multiarray_umath._ARRAY_API, None)
    set_handler = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)(
        VOIDP.from_address(api + 304 * ctypes.sizeof(VOIDP)).value
    )  # PyDataMem_SetHandler
    set_handler(capsule_new(ctypes.addressof(handler), b"mem_handler", None))
    assert np._core.multiarray.get_handler_name() == name.decode()
