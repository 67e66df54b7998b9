"""From text to corvela and back: pure-Python steps around the n-gram model.

    from corvela_text.tokenize import tokenize     # text files, folders, .jsonl or stdin -> uint16 token file

Each step lives in its own module and is imported on use, so that importing the package needs none of
the optional dependencies (the `hf` extra: the `tokenizers` package).
"""
