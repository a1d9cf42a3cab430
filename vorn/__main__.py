"""``python -m vorn``: the closed-loop demo (see vorn._demo)."""

import os
import subprocess
import sys


def _shadowed_by_source_tree() -> bool:
    # From a checkout's root, `python -m vorn` puts the checkout first on sys.path, so the
    # source vorn/ (without the built extension) hides the installed package.
    import vorn

    here = os.path.dirname(os.path.dirname(os.path.abspath(vorn.__file__ or "")))
    first = os.path.abspath(sys.path[0] or os.curdir)
    return not sys.flags.safe_path and here == first


def _run() -> int:
    try:
        import vorn._pid  # noqa: F401
        import vorn.native_pid  # noqa: F401
    except ImportError as exc:
        if _shadowed_by_source_tree():
            # -P leaves the current directory off sys.path, so the installed package is used.
            return subprocess.call([sys.executable, "-P", "-m", "vorn", *sys.argv[1:]])
        print(f"error: cannot import vorn's compiled modules ({exc}); build and install first "
              "(make install, or pip install .)", file=sys.stderr)
        return 1
    from vorn._demo import main

    return main()


if __name__ == "__main__":
    sys.exit(_run())
