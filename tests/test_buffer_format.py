"""The float64 format-string checker, driven directly through a small ctypes shim."""

import ctypes
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent

WANT = "Buffer dtype mismatch, expected 'float64_t' but got {}"
EXTRA = "Buffer dtype mismatch, expected end but got {}"
BIG = "Big-endian buffer not supported on little-endian compiler"
OFFSET = "Buffer dtype mismatch; next field is at offset {} but 0 expected"
UNKNOWN = "Does not understand character buffer dtype format string ('{}')"
COMMA = "Expected a comma in format string, got '{}'"
DIMS = "Expected 0 dimension(s), got {}"
SHAPE_END = "Unexpected end of format string, expected ')'"
SHAPE_LATE = "Buffer dtype mismatch, expected end but got a shape"
STRUCT_END = "Unexpected end of format string, expected '}'"
STRAY_BRACE = "Unexpected '}' in format string"
NAME_END = "Unterminated field name in format string"
NESTING = "Structure nesting in format string exceeds 64 levels"


@pytest.fixture(scope="session")
def check(tmp_path_factory):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler to build the format probe")
    lib = tmp_path_factory.mktemp("format_probe") / "format_probe.so"
    subprocess.run(
        [cxx, "-std=c++20", "-O1", "-shared", "-fPIC", "-o", str(lib),
         str(ROOT / "native_pid" / "buffer_format.cpp"), str(ROOT / "tests" / "format_probe.cpp")],
        check=True,
    )
    probe = ctypes.CDLL(str(lib))
    fn = probe.vorn_check_format
    fn.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t,
                   ctypes.POINTER(ctypes.c_size_t)]
    fn.restype = ctypes.c_int

    def run(fmt):
        raw = fmt.encode("latin-1") if isinstance(fmt, str) else fmt
        out = ctypes.create_string_buffer(512)
        n = ctypes.c_size_t(0)
        if fn(raw, out, len(out), ctypes.byref(n)):
            return None
        assert n.value <= len(out)
        return out.raw[:n.value].decode("latin-1")

    return run


ACCEPTED = [
    "d", "<d", "=d", "^d", "@d", "1d", "@=<^d", "()d", "( )d", "(\t\n\v\f\r)d",
    "T{d}", "T{d:x:}", "T{d:a:}", "T{}d", "T{T{d}}", "1T{d}", "0T{d}", "2T{}d",
    "dx", "d2x", "T{d}x", "T{d:a:}xxxxxxx",
    ":a:d", "d:a b(}:", " d\n\r", "\r\n d \n",
]


@pytest.mark.parametrize("fmt", ACCEPTED)
def test_accepted(check, fmt):
    assert check(fmt) is None


DESCRIPTIONS = [
    ("?", "'bool'"), ("c", "'char'"), ("b", "'signed char'"), ("B", "'unsigned char'"),
    ("h", "'short'"), ("H", "'unsigned short'"), ("i", "'int'"), ("I", "'unsigned int'"),
    ("l", "'long'"), ("L", "'unsigned long'"), ("q", "'long long'"),
    ("Q", "'unsigned long long'"), ("f", "'float'"), ("Zf", "'complex float'"),
    ("Zd", "'complex double'"), ("g", "'long double'"), ("Zg", "'complex long double'"),
    ("O", "Python object"), ("s", "a string"), ("p", "a string"),
]


@pytest.mark.parametrize("code, description", DESCRIPTIONS)
def test_descriptions_in_both_mismatch_forms(check, code, description):
    assert check(code) == WANT.format(description)
    assert check("d" + code) == EXTRA.format(description)


REFUSED = [
    # big-endian wins over an item still waiting to be compared
    (">d", BIG), ("!d", BIG), ("i>", BIG), ("dd!", BIG), ("T{i>}", BIG),
    # items where the end was expected
    ("dd", EXTRA.format("'double'")), ("2d", EXTRA.format("'double'")),
    ("d=d", EXTRA.format("'double'")), ("d@d", EXTRA.format("'double'")),
    ("0d", EXTRA.format("'double'")), ("dxd", EXTRA.format("'double'")),
    ("T{d:a:d:b:}", EXTRA.format("'double'")), ("T{d}d", EXTRA.format("'double'")),
    ("2T{d}", EXTRA.format("'double'")), ("T{d}T{i}", EXTRA.format("'int'")),
    ("ss", WANT.format("a string")), ("3s", WANT.format("a string")),
    ("99999999999999999999999d", EXTRA.format("'double'")),
    ("99999999999999999999999T{d}", EXTRA.format("'double'")),
    # no item at all
    ("", WANT.format("end")), (" \r\n", WANT.format("end")), ("()", WANT.format("end")),
    ("T{}", WANT.format("end")), ("x", WANT.format("end")), ("5", WANT.format("end")),
    # pads in front of the item; only '@' aligns the item to alignof(double)
    ("=xd", OFFSET.format(1)), ("^xd", OFFSET.format(1)), ("x=d", OFFSET.format(1)),
    ("<3xd", OFFSET.format(3)), ("xd", OFFSET.format(8)), ("@xd", OFFSET.format(8)),
    ("8xd", OFFSET.format(8)), ("9xd", OFFSET.format(16)), ("T{x}d", OFFSET.format(8)),
    ("3T{2x}=d", OFFSET.format(6)), ("1000000000T{x}=d", OFFSET.format(10**9)),
    ("99999999999999999999x=d", OFFSET.format(sys.maxsize)),
    ("99999999999999999999x1000T{99999999999999x}d", OFFSET.format(sys.maxsize)),
    # characters outside the syntax; a waiting item is not compared first
    ("\t", UNKNOWN.format("\t")), ("e", UNKNOWN.format("e")), ("w", UNKNOWN.format("w")),
    ("3w", UNKNOWN.format("w")), ("de", UNKNOWN.format("e")), ("\xff", UNKNOWN.format("\xff")),
    ("(a)d", UNKNOWN.format("a")), ("(,)d", UNKNOWN.format(",")), ("(2,x)d", UNKNOWN.format("x")),
    ("Zx", "Unexpected format string character: 'Z'"),
    ("Z", "Unexpected format string character: 'Z'"),
    ("ZZd", "Unexpected format string character: 'Z'"),
    ("Tx", "Buffer acquisition: Expected '{' after 'T'"),
    ("T", "Buffer acquisition: Expected '{' after 'T'"),
    ("iT", "Buffer acquisition: Expected '{' after 'T'"),
    # shapes
    ("2(1)d", "Cannot handle repeated arrays in format string"),
    ("0()d", "Cannot handle repeated arrays in format string"),
    ("(2;)d", COMMA.format(";")), ("(2 )d", COMMA.format(" ")), ("(2", COMMA.format("\0")),
    ("(2 ,3)d", COMMA.format(" ")), ("(2)d", DIMS.format(1)), ("( 2,\t3)d", DIMS.format(2)),
    ("(1,1,1)d", DIMS.format(3)),
    ("(2,", DIMS.format(1)), ("(", SHAPE_END), ("( \n", SHAPE_END), ("i()", WANT.format("'int'")),
    # malformed strings whose wording is ours
    ("d()", SHAPE_LATE), ("d(2)", SHAPE_LATE), ("}", STRAY_BRACE), ("d}", STRAY_BRACE),
    ("T{d}}", STRAY_BRACE), ("T{", STRUCT_END), ("T{d", STRUCT_END), ("T{T{d}", STRUCT_END),
    (":a", NAME_END), ("d:", NAME_END), ("T{d:a}", NAME_END),
]


@pytest.mark.parametrize("fmt, message", REFUSED)
def test_refused(check, fmt, message):
    assert check(fmt) == message


@pytest.mark.parametrize("depth, message", [(64, None), (65, NESTING)])
def test_nesting_limit(check, depth, message):
    assert check("T{" * depth + "d" + "}" * depth) == message


def test_long_strings_are_read_in_one_pass(check):
    # Lengths and counts far beyond any real exporter's still give ordinary verdicts.
    n = 200_000
    assert check(" " * n + "d" + ":" + "n" * n + ":" + "x" * n) is None
    assert check("=" + "T{" * 60 + "9" * n + "x" + "}" * 60 + "d") == OFFSET.format(sys.maxsize)


def _int64_description(code):
    return {"l": "'long'", "q": "'long long'"}[code]


NUMPY = [
    (np.float64, None), ("<f8", None), (">f8", BIG), (np.float32, WANT.format("'float'")),
    (np.bool_, WANT.format("'bool'")), (np.complex128, WANT.format("'complex double'")),
    (np.longdouble, WANT.format("'long double'")), (object, WANT.format("Python object")),
    ("S3", WANT.format("a string")), (np.float16, UNKNOWN.format("e")),
    ("U3", UNKNOWN.format("w")), ([("a", "<f8")], None),
    ([("a", "<f8"), ("b", "<f8")], EXTRA.format("'double'")),
    ([("a", "<f8"), ("b", "<i4")], EXTRA.format("'int'")),
]


@pytest.mark.parametrize("dtype, message", NUMPY)
def test_numpy_formats(check, dtype, message):
    assert check(memoryview(np.zeros(2, dtype=dtype)).format) == message


def test_numpy_int64(check):
    fmt = memoryview(np.zeros(2, dtype=np.int64)).format
    assert check(fmt) == WANT.format(_int64_description(fmt))


DESCRIPTION_RE = "|".join(
    re.escape(d) for d in sorted({"'double'"} | {d for _, d in DESCRIPTIONS}))
SHAPES = [re.compile(p, re.DOTALL) for p in [
    re.escape(BIG),
    rf"Buffer dtype mismatch, expected 'float64_t' but got (end|{DESCRIPTION_RE})",
    rf"Buffer dtype mismatch, expected end but got ({DESCRIPTION_RE}|a shape)",
    r"Buffer dtype mismatch; next field is at offset [1-9][0-9]* but 0 expected",
    r"Does not understand character buffer dtype format string \('[^\0]'\)",
    re.escape("Unexpected format string character: 'Z'"),
    re.escape("Buffer acquisition: Expected '{' after 'T'"),
    re.escape("Cannot handle repeated arrays in format string"),
    r"Expected a comma in format string, got '.'",
    r"Expected 0 dimension\(s\), got [1-9][0-9]*",
    re.escape(SHAPE_END), re.escape(STRUCT_END), re.escape(STRAY_BRACE), re.escape(NAME_END),
    re.escape(NESTING),
]]


def _random_formats(count):
    rnd = random.Random(20240613)
    alphabet = "dd ddx0129@=<^:()T{},ZfgiOsp\t\n\r>!e\xff"
    for _ in range(count):
        yield "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(0, 24)))
    for fmt, _ in REFUSED:
        for end in range(len(fmt)):
            yield fmt[:end]
    for fmt in ACCEPTED:
        for end in range(len(fmt)):
            yield fmt[:end]


def test_every_refusal_has_a_known_shape(check):
    for fmt in _random_formats(20_000):
        message = check(fmt)
        if message is not None:
            assert any(p.fullmatch(message) for p in SHAPES), (fmt, message)
