#!/usr/bin/env bash
# Regenerate the large benchmark corpus bench/data/corpus_big.u16 (not committed).
#
# Installs the Debian documentation packages that hold the source prose when
# they are missing, then tokenises all of it with the shipped vocabulary
# (data/corpus_vocab.txt), so ids are the same as in data/corpus.u16, which is
# a prefix of the big corpus when the package versions match those recorded in
# data/README.md.
#
# Environment: PYTHON  interpreter to run make_corpus.py (default: python 3.12).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
out="$here/data/corpus_big.u16"
min_tokens=5000000
packages=(python3.11-doc postgresql-doc-15 linux-doc-6.1)

if [[ -z "${PYTHON:-}" ]]; then
    if command -v pyenv >/dev/null 2>&1 && [[ -x "$(pyenv root)/versions/3.12.1/bin/python3" ]]; then
        PYTHON="$(pyenv root)/versions/3.12.1/bin/python3"
    elif command -v python3.12 >/dev/null 2>&1; then
        PYTHON=python3.12
    else
        PYTHON=python3
    fi
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        command -v sudo >/dev/null 2>&1 || { echo "need root to install: ${missing[*]}" >&2; exit 1; }
        sudo=(sudo)
    fi
    echo "installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    # Install from the current package lists; refresh them only when that fails
    # (empty lists on a fresh machine, or versions superseded on the mirror).
    if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
        "${sudo[@]}" apt-get update
        "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
    fi
fi

mkdir -p "$here/data"
"$PYTHON" "$repo/scripts/make_corpus.py" \
    --use-vocab "$repo/data/corpus_vocab.txt" \
    --out "$out"

size=$(stat -c %s "$out")
if ((size / 2 < min_tokens)); then
    echo "error: $out holds $((size / 2)) tokens, fewer than $min_tokens" >&2
    exit 1
fi
slice="$repo/data/corpus.u16"
if ! cmp -s -n "$(stat -c %s "$slice")" "$slice" "$out"; then
    echo "warning: data/corpus.u16 is not a prefix of $out: the installed documentation" \
         "packages differ from the versions in data/README.md (ids still agree)" >&2
fi
echo "wrote $out: $((size / 2)) tokens" >&2
