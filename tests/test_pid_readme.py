"""The README's examples of vorn.PID run as written (each block on its own)."""
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"


def pid_blocks():
    text = README.read_text()
    start = text.index("\n## vorn.PID\n")
    end = text.index("\n## ", start + 1)
    return re.findall(r"```python\n(.*?)```", text[start:end], flags=re.S)


def test_the_readme_has_examples():
    assert len(pid_blocks()) >= 12


@pytest.mark.parametrize("index", range(len(pid_blocks())))
def test_a_readme_example_runs(index):
    code = pid_blocks()[index]
    exec(compile(code, f"README.md example {index + 1}", "exec"), {"__name__": "readme"})
