#!/usr/bin/env bash
# vorn for aarch64 Linux, from an x86-64 Debian machine:
#   tools/aarch64.sh build   every native unit cross-built, warnings as errors (g++; clang too
#                            when it is installed)
#   tools/aarch64.sh test    build, then the kernel test program under qemu-user
#   tools/aarch64.sh python  vorn.PID's tests in an aarch64 CPython 3.11 under qemu-user
#                            (PY311_TESTS: which; the law's and the differential ones by default)
# qemu-aarch64-static is called directly with the target's root (-L): nothing is registered
# with the kernel's binfmt_misc, which the whole machine shares. Its package is unpacked, not
# installed: installing would let systemd's binfmt.d trigger register handlers.
# Everything fetched lives under build/aarch64/ (or $AARCH64_OUT).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${AARCH64_OUT:-$ROOT/build/aarch64}
TRIPLE=aarch64-linux-gnu
CROSS_ROOT=/usr/$TRIPLE
TOOLCHAIN=$ROOT/tools/aarch64-linux-gnu.cmake
QEMU=$OUT/qemu/usr/bin/qemu-aarch64-static
HOST_PY=${HOST_PY:-$ROOT/.venv/bin/python}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
PATH=$(dirname "$HOST_PY"):$PATH

say() { echo "aarch64: $*"; }

apt_ready=
apt_update() {
  [ -n "$apt_ready" ] && return
  if [ "$(id -u)" != 0 ]; then
    echo "aarch64: Debian packages are missing and installing them needs root" >&2
    exit 1
  fi
  apt-get update -qq
  apt_ready=1
}

need_toolchain() {
  if ! command -v $TRIPLE-g++ >/dev/null; then
    apt_update
    apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends g++-$TRIPLE \
      binutils-$TRIPLE >/dev/null
  fi
}

# arm64 among dpkg's architectures, for the target's own packages.
need_arm64_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
    apt_ready=
    apt_update
  fi
}

# Unpacks Debian packages (no maintainer scripts run) into $1; a stamp keeps it to once.
unpack_debs() {
  local dest=$1 stamp
  shift
  stamp="$dest/.unpacked-$(echo "$*" | md5sum | cut -c1-12)"
  [ -e "$stamp" ] && return
  local debs=$OUT/debs
  mkdir -p "$debs" "$dest"
  if ! (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "$@" 2>/dev/null); then
    apt_update
    (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "$@")
  fi
  local p deb
  for p in "$@"; do
    deb=$(ls -t "$debs/${p%%:*}"_*_"$(deb_arch "$p")".deb | head -1)
    dpkg-deb -x "$deb" "$dest"
  done
  touch "$stamp"
}
deb_arch() { case $1 in *:arm64) echo arm64 ;; *) dpkg --print-architecture ;; esac; }

need_qemu() {
  [ -x "$QEMU" ] || unpack_debs "$OUT/qemu" qemu-user-static
}

# NumPy's aarch64 wheel (the version the host build uses) unpacked into $2 for Python $1.
numpy_wheel() {
  local pyver=$1 dest=$2 version tag
  [ -d "$dest/numpy" ] && return
  version=$("$HOST_PY" -c 'import numpy; print(numpy.__version__)')
  tag=cp${pyver/./}
  mkdir -p "$OUT/wheels" "$dest"
  "$HOST_PY" -m pip --disable-pip-version-check -q download --no-deps --only-binary=:all: \
    --platform manylinux_2_28_aarch64 --platform manylinux_2_27_aarch64 \
    --platform manylinux2014_aarch64 --python-version "$pyver" --implementation cp --abi "$tag" \
    "numpy==$version" -d "$OUT/wheels"
  "$HOST_PY" -m zipfile -e "$(ls "$OUT"/wheels/numpy-"$version"-"$tag"-*aarch64*.whl)" "$dest"
}

# CPython 3.13's headers for aarch64: the host's, with the configuration values in which
# x86-64 and aarch64 Linux differ (as Debian's pyconfig.h of both show; both are LP64
# little-endian with the same type sizes and alignments) set for aarch64.
py313_headers() {
  local host inc=$OUT/py313/include/python3.13
  [ -e "$inc/.ready" ] && return
  host=$("$(tools/find-python.sh)" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  rm -rf "$inc" && mkdir -p "$(dirname "$inc")" && cp -r "$host" "$inc"
  sed -i -e 's|^#define HAVE_GCC_ASM_FOR_X64 1|/* #undef HAVE_GCC_ASM_FOR_X64 */|' \
    -e 's|^#define HAVE_GCC_ASM_FOR_X87 1|/* #undef HAVE_GCC_ASM_FOR_X87 */|' \
    -e 's|^/\* #undef HAVE_USABLE_WCHAR_T \*/|#define HAVE_USABLE_WCHAR_T 1|' \
    -e 's|^#define PY_SUPPORT_TIER 1|#define PY_SUPPORT_TIER 2|' "$inc/pyconfig.h"
  grep -q '^#define HAVE_USABLE_WCHAR_T 1' "$inc/pyconfig.h"
  touch "$inc/.ready"
}

compilers() {
  echo gcc
  command -v clang++ >/dev/null && echo clang
  return 0
}

# Both extension modules for CPython 3.13 on aarch64, with each compiler.
build() {
  need_toolchain
  py313_headers
  numpy_wheel 3.13 "$OUT/numpy313"
  local cc dir so
  for cc in $(compilers); do
    dir=$OUT/modules-$cc
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
      -DVORN_AARCH64_CLANG=$([ "$cc" = clang ] && echo ON || echo OFF) \
      -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=ON \
      -DPython_EXECUTABLE="$(tools/find-python.sh)" \
      -DPython_INCLUDE_DIR="$OUT/py313/include/python3.13" \
      -DNUMPY_INCLUDE="$OUT/numpy313/numpy/_core/include" >/dev/null
    cmake --build "$dir"
    # FindPython takes no module suffix from a cross build: the modules are native_pid.so, _pid.so.
    for so in "$dir"/native_pid.so "$dir"/_pid.so; do
      readelf -h "$so" | grep -q 'Machine:.*AArch64' || {
        echo "aarch64: $so is not an aarch64 module" >&2
        exit 1
      }
    done
    say "modules built with $cc: $dir"
  done
}

# The kernel test program, with each compiler, under qemu.
test_kernels() {
  build
  need_qemu
  local cc dir
  for cc in $(compilers); do
    dir=$OUT/kernels-$cc
    cmake -S tests/aarch64 -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
      -DVORN_AARCH64_CLANG=$([ "$cc" = clang ] && echo ON || echo OFF) \
      -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=ON \
      -DPython_INCLUDE_DIR="$OUT/py313/include/python3.13" \
      -DNUMPY_INCLUDE="$OUT/numpy313/numpy/_core/include" >/dev/null
    cmake --build "$dir"
    # clang 14 has no -frounding-math for aarch64 and folds negations into the operations
    # around them (other bits in a directed rounding mode): its build is checked, not run.
    # The wheels are built by g++.
    [ "$cc" = gcc ] || continue
    say "kernel tests ($cc) under qemu"
    "$QEMU" -L "$CROSS_ROOT" "$dir/kernel_tests"
  done
}

# An aarch64 CPython 3.11 (Debian's arm64 packages) with NumPy's aarch64 wheel, pytest and
# hypothesis, and vorn with its _pid cross-built for it; vorn.PID's tests run in it under qemu.
SYSROOT=$OUT/sysroot
PY311_DEBS="libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64 zlib1g:arm64 libexpat1:arm64
  libffi8:arm64 libbz2-1.0:arm64 liblzma5:arm64 libuuid1:arm64 libssl3:arm64
  libsqlite3-0:arm64 libncursesw6:arm64 libtinfo6:arm64 libreadline8:arm64 libcrypt1:arm64
  libdb5.3:arm64 libnsl2:arm64 libtirpc3:arm64 python3.11:arm64
  python3.11-minimal:arm64 libpython3.11-minimal:arm64 libpython3.11-stdlib:arm64
  libpython3.11-dev:arm64"
PY311_TESTS=${PY311_TESTS:-tests/test_pid_differential.py tests/test_pid_contract.py}
python_tests() {
  need_toolchain
  need_arm64_packages
  need_qemu
  # shellcheck disable=SC2086
  unpack_debs "$SYSROOT" $PY311_DEBS
  local site=$OUT/py311/site pkg=$OUT/py311/pkg dir=$OUT/py311/build host311
  if [ ! -e "$site/.ready" ]; then
    rm -rf "$site"
    "$HOST_PY" -m pip --disable-pip-version-check -q install --target "$site" --only-binary=:all: \
      --platform manylinux_2_28_aarch64 --platform manylinux_2_27_aarch64 \
      --platform manylinux2014_aarch64 --python-version 3.11 --implementation cp --abi cp311 \
      numpy "pytest>=8" "hypothesis>=6"
    touch "$site/.ready"
  fi
  # The build's interpreter only names the version; headers and NumPy are the target's.
  host311=$(tools/find-python.sh 3.11)
  # Debian's pyconfig.h includes <aarch64-linux-gnu/python3.11/pyconfig.h>.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DVORN_WERROR=ON -DPython_EXECUTABLE="$host311" \
    -DPython_INCLUDE_DIR="$SYSROOT/usr/include/python3.11" \
    -DCMAKE_CXX_FLAGS="-idirafter $SYSROOT/usr/include" \
    -DNUMPY_INCLUDE="$site/numpy/_core/include" >/dev/null
  cmake --build "$dir" --target _pid
  rm -rf "$pkg" && mkdir -p "$pkg/vorn"
  cp vorn/*.py vorn/*.pyi vorn/py.typed "$pkg/vorn/"
  cp "$dir/_pid.so" "$pkg/vorn/_pid.cpython-311-$TRIPLE.so"
  # The interpreter as a host program (tests start sys.executable): qemu runs it, and passes
  # the wrapper's path as its argv[0]; qemu finds its /usr/lib/python3.11 in the target's root.
  local python=$OUT/py311/bin/python3.11
  mkdir -p "$(dirname "$python")"
  printf '#!/bin/sh\nexec "%s" -L "%s" -0 "$0" "%s" "$@"\n' "$QEMU" "$SYSROOT" \
    "$SYSROOT/usr/bin/python3.11" >"$python"
  chmod +x "$python"
  say "vorn.PID's tests in CPython 3.11 for aarch64 under qemu: $PY311_TESTS"
  # -P: the checkout's own vorn (without its module) stays off the path.
  # shellcheck disable=SC2086
  PYTHONPATH="$pkg:$site" PYTHONDONTWRITEBYTECODE=1 \
    "$python" -P -m pytest -q -p no:cacheprovider $PY311_TESTS
}

case ${1:-} in
  build) build ;;
  test) test_kernels ;;
  python) python_tests ;;
  *)
    echo "usage: tools/aarch64.sh build|test|python" >&2
    exit 2
    ;;
esac
