#!/usr/bin/env bash
# Installs what is missing, builds the module into .venv, and runs the demo on the bundled corpus.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$CORVELA_ROOT"

install_module
"$PY" scripts/demo.py "$@"
