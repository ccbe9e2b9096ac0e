"""The build-log plugin's path keys as a reader resolves them: a "paths: $P3=src/core/CMakeFiles/core.dir; ..."
line defines the keys the lines above it read."""
import re


def with_paths_written_out(out):
    """The text with the keys its "paths: " lines define written out (longest key first), those lines left out."""
    lines = out.split("\n")
    pairs = [entry.split("=", 1) for line in lines if line.startswith("paths: ")
             for entry in line[len("paths: "):].split("; ")]
    text = "\n".join(line for line in lines if not line.startswith("paths: "))
    for key, value in sorted(pairs, key=lambda p: -len(p[0])):
        text = re.sub(re.escape(key) + r"(?![0-9A-Za-z_-])", lambda _: value, text)
    return text
