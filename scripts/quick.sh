#!/usr/bin/env bash
# The fast loop for working on the code: rebuilds the module incrementally (only what changed since
# the last build in build/python, which the demo shares) as an editable install in .venv, then runs
# pytest with the given arguments. corvela_ray and corvela_cli are imported from the source tree,
# so Python edits need no rebuild at all.
#   bash scripts/quick.sh tests/test_queries.py        # one area's tests after a C++ change
#   bash scripts/quick.sh tests/test_cli.py -k score
# The full check stays `bash scripts/test.sh`.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$CORVELA_ROOT"
JOBS="${JOBS:-$(nproc)}"

SECONDS=0
CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Cbuild-dir="$CORVELA_ROOT/build/python" -e "$CORVELA_ROOT"
echo "== module rebuilt and installed (editable) in ${SECONDS}s" >&2
[ $# -eq 0 ] && exit 0
"$PY" -m pytest -q -p no:cacheprovider "$@"
