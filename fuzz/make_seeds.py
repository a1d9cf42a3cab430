"""Writes fuzz/seeds/: one file per format string of the checker's test table."""

import hashlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import test_buffer_format as table  # noqa: E402


def formats():
    yield from table.ACCEPTED
    for code, _ in table.DESCRIPTIONS:
        yield code
        yield "d" + code
    for fmt, _ in table.REFUSED:
        yield fmt
    yield "T{" * 64 + "d" + "}" * 64
    yield "T{B:a:xxxxxxxd:b:}"


def main():
    out = HERE / "seeds"
    out.mkdir(exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    for fmt in dict.fromkeys(formats()):
        data = fmt.encode("latin-1")
        (out / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


if __name__ == "__main__":
    main()
