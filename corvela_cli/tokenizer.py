"""What the tokens are: the sidecar that `corvela tokenize` writes beside a token file, the metadata
a model file keeps of it, and the token strings of a model whose tokenizer can be loaded."""

from __future__ import annotations

import json
import sys
from collections.abc import Sequence
from typing import Any, Optional

from corvela_cli.errors import Failure

Metadata = dict[str, Any]


def read_sidecar(tokens_path: str) -> Optional[Metadata]:
    """The sidecar `<tokens>.json` of a token file, or None when there is none."""
    from corvela_text.tokenize import read_sidecar as read

    try:
        return read(tokens_path)
    except (OSError, ValueError) as e:
        raise Failure(f"cannot read the sidecar of token file {tokens_path}: {e}") from None


def check_sidecar(sidecar: Metadata, tokens_path: str, tokens: int, largest: int) -> None:
    """Refuses a sidecar that is not this token file's: another count of tokens, or an id it does
    not allow."""
    where = f"the sidecar {tokens_path}.json"
    if sidecar.get("tokens") != tokens:
        raise Failure(f"{where} describes {sidecar.get('tokens')} tokens, the token file holds {tokens}: it is not "
                      "this file's (tokenize again, or remove it)")
    if largest >= sidecar["vocabulary_size"]:
        raise Failure(f"token file {tokens_path} holds the id {largest}, outside the {sidecar['vocabulary_size']} ids "
                      f"of tokenizer {sidecar.get('tokenizer')} that {where} names")


def model_metadata(sidecar: Metadata) -> Metadata:
    """What a model file keeps of a sidecar: the tokenizer, its vocabulary size, the separator."""
    out: Metadata = {"vocabulary_size": int(sidecar["vocabulary_size"])}
    if isinstance(sidecar.get("tokenizer"), str):
        out["tokenizer"] = sidecar["tokenizer"]
    if isinstance(sidecar.get("separator"), int):
        out["separator"] = sidecar["separator"]
    return out


def metadata_of(model: Any) -> Metadata:
    metadata = model.metadata()
    return dict(metadata) if isinstance(metadata, dict) else {}


def describe(metadata: Metadata) -> Optional[str]:
    """The tokenizer line of a description, as `openai-community/gpt2 (50257 ids, separator 50256)`;
    None without a tokenizer."""
    if "tokenizer" not in metadata:
        return None
    parts = []
    if "vocabulary_size" in metadata:
        parts.append(f"{metadata['vocabulary_size']} ids")
    parts.append(f"separator {metadata['separator']}" if "separator" in metadata else "no separator")
    return f"{metadata['tokenizer']} ({', '.join(parts)})"


def warn_if_other_tokenizer(metadata: Metadata, tokens_path: str) -> None:
    """Says on standard error when a token file was made by another tokenizer than the model's."""
    sidecar = read_sidecar(tokens_path)
    theirs = None if sidecar is None else sidecar.get("tokenizer")
    ours = metadata.get("tokenizer")
    if theirs is not None and ours is not None and theirs != ours:
        print(f"corvela: warning: token file {tokens_path} was made by tokenizer {theirs}, the model by {ours}",
              file=sys.stderr)


class TokenStrings:
    """The strings of token ids, through the tokenizer a model's metadata names; ids alone when it
    names none or it cannot be loaded (no tokenizers package, no download): `loaded` says which,
    `why` why not."""

    def __init__(self, metadata: Metadata) -> None:
        self.tokenizer: Any = None
        self.why = ""
        name = metadata.get("tokenizer")
        if not isinstance(name, str):
            self.why = "the model names no tokenizer"
            return
        try:
            from corvela_text.tokenize import load_tokenizer

            self.tokenizer = load_tokenizer(name)
        except (ImportError, ValueError) as e:
            self.why = str(e)

    @property
    def loaded(self) -> bool:
        return self.tokenizer is not None

    def text(self, token: int) -> Optional[str]:
        """The text of one token as the tokenizer decodes it alone (special tokens included)."""
        if self.tokenizer is None:
            return None
        decoded = self.tokenizer.decode([token], skip_special_tokens=False)
        return str(decoded) if decoded else self.tokenizer.id_to_token(token)

    def quoted(self, token: int) -> str:
        """`13:"."` with the tokenizer, `13` without."""
        text = self.text(token)
        return str(token) if text is None else f"{token}:{json.dumps(text, ensure_ascii=False)}"

    def encode(self, text: str) -> list[int]:
        if self.tokenizer is None:
            raise Failure(f"cannot encode --text: {self.why}")
        return [int(i) for i in self.tokenizer.encode_batch([text], add_special_tokens=False)[0].ids]

    def table(self, tokens: Sequence[int]) -> dict[str, Optional[str]]:
        return {str(t): self.text(t) for t in tokens}
