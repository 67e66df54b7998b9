#!/usr/bin/env bash
# Builds the wheel as `pip install .` does for a user: in an isolated build environment whose
# requirements (CMake, Ninja, oneTBB, the JSON library) all come from PyPI, with the packages under
# /usr and /usr/local (Debian's libtbb-dev, nlohmann-json3-dev, ...) hidden from CMake. Checks that
# no header or library of theirs went into the build, then repairs the wheel with auditwheel into
# a manylinux wheel in build/wheelhouse. PyPI's oneTBB stays outside the wheel: the package `tbb`,
# a dependency, provides it in the installing environment.
# Usage: scripts/wheel.sh [extra pip config settings, e.g. -Ccmake.define.CORVELA_STRICT=ON]
# The wheel is for the interpreter CORVELA_WHEEL_PYTHON (one with pip: a virtual environment will
# do), by default the development environment's. Wheels for other interpreters already in
# build/wheelhouse stay; the one for this interpreter is replaced.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$CORVELA_ROOT"

WHEEL_PY="${CORVELA_WHEEL_PYTHON:-$PY}"
# The wheel's interpreter tag (cp312, cp313): one build folder and one wheel per interpreter.
tag="$("$WHEEL_PY" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
BUILD="$CORVELA_ROOT/build/wheel-$tag"
rm -rf "$BUILD" build/dist/corvela-*-"$tag"-*.whl build/wheelhouse/corvela-*-"$tag"-*.whl
"$WHEEL_PY" -m pip wheel -q --disable-pip-version-check --no-deps -w build/dist \
  -Cbuild-dir="$BUILD" -Ccmake.define.CMAKE_IGNORE_PREFIX_PATH="/usr;/usr/local" "$@" .

# The compiler still searches /usr/include by itself, so look at what each object really included.
if "$VENV/bin/ninja" -C "$BUILD" -t deps | grep -E '^ +/usr(/local)?/include/(tbb|oneapi|nlohmann)/'; then
  echo "error: the pip-only build used the system's headers above" >&2
  exit 1
fi
tbb_dir="$(sed -n 's/^TBB_DIR:[A-Z]*=//p' "$BUILD/CMakeCache.txt")"
case "$tbb_dir" in
  /usr/*|"") echo "error: the pip-only build found oneTBB at '$tbb_dir', not in its build environment" >&2; exit 1 ;;
esac

wheel=(build/dist/corvela-*-"$tag"-*.whl)
PATH="$VENV/bin:$PATH" "$VENV/bin/auditwheel" repair -w build/wheelhouse --exclude 'libtbb.so.*' "${wheel[0]}"
