"""What a model reads, counted with the shared token counter: shared by the token-figure scripts."""
import importlib.util
import json
import pathlib


class Reading:
    """Loads the counter script at `tokens_py` once; counts raw files and compressed documents."""

    def __init__(self, tokens_py):
        found = importlib.util.spec_from_file_location("tokens", tokens_py)
        self.tokens = importlib.util.module_from_spec(found)
        found.loader.exec_module(self.tokens)
        self.count = self.tokens.counter()

    def raw(self, path):
        return self.count(pathlib.Path(path).read_text())

    def document(self, path):
        return self.count(self.tokens.reading_text(json.loads(pathlib.Path(path).read_text())))
