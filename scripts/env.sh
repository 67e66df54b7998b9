# Shared by the project's commands: finds Python >= 3.12, installs the system packages the build
# needs when they are missing, and prepares the virtual environment in .venv.
# Usage: source scripts/env.sh   (sets CORVELA_ROOT, PY, VENV)
set -euo pipefail

CORVELA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${CORVELA_VENV:-$CORVELA_ROOT/.venv}"

# An interpreter of exactly version X.Y (say 3.12), on the PATH, among pyenv's builds or in /usr; nothing when none.
find_python_version() {
  local v="$1" c
  for c in "python$v" "$(command -v pyenv >/dev/null 2>&1 && echo "$(pyenv root)/versions/$v"*/bin/python3)" \
           /root/.pyenv/versions/"$v"*/bin/python3 "/usr/bin/python$v" "/usr/local/bin/python$v"; do
    [ -n "$c" ] || continue
    if "$c" -c "import sys; sys.exit(0 if '%d.%d' % sys.version_info[:2] == '$v' else 1)" >/dev/null 2>&1; then
      command -v "$c" 2>/dev/null || echo "$c"
      return 0
    fi
  done
  return 1
}

# Python 3.13 or 3.12 (the versions the package claims, newest first), else any python3 of 3.12 or
# newer on the PATH or among pyenv's builds.
find_python() {
  local v c
  for v in 3.13 3.12; do
    find_python_version "$v" && return 0
  done
  for c in python3 /root/.pyenv/versions/3.1[2-9]*/bin/python3 /usr/bin/python3.1[2-9]; do
    if "$c" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)' >/dev/null 2>&1; then
      command -v "$c" 2>/dev/null || echo "$c"
      return 0
    fi
  done
  return 1
}

# System packages: oneTBB, GoogleTest, the JSON library, a C++ compiler and CMake.
APT_PACKAGES=(libtbb-dev libgtest-dev nlohmann-json3-dev g++ cmake make)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing system packages: ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

BASE_PY="$(find_python)" || { echo "error: Python 3.12 or newer is required" >&2; exit 1; }
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)' 2>/dev/null; then
  "$BASE_PY" -m venv "$VENV"
fi
PY="$VENV/bin/python"
# (Re)installs the development tools whenever requirements-dev.txt differs from the copy kept in
# the venv at the last successful install.
if ! cmp -s "$CORVELA_ROOT/requirements-dev.txt" "$VENV/requirements-dev.txt"; then
  "$PY" -m pip install -q --disable-pip-version-check -r "$CORVELA_ROOT/requirements-dev.txt"
  cp "$CORVELA_ROOT/requirements-dev.txt" "$VENV/requirements-dev.txt"
fi

# Builds and installs the extension into the venv (incremental through build/python).
install_module() {
  "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -Cbuild-dir="$CORVELA_ROOT/build/python" "$CORVELA_ROOT"
}
