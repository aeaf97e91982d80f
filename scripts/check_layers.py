#!/usr/bin/env python3
"""Fails when a library includes a header of a library above it.

The order of the layers is the one in scripts/layers.txt. Every source under src/NAME belongs to
the library NAME, every source under game/ to game and under tools/ to tools; an include
"X/..." where X names a layer is a use of that layer. Tests and benchmarks may include anything.

Usage: check_layers.py [ROOT] (default: the tree this script is in).
"""
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/')


def read_layers(path):
    names = []
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            names.append(line)
    return {name: rank for rank, name in enumerate(names)}


def owner(relative, layers):
    parts = relative.parts
    if parts[0] == "src" and len(parts) > 2:
        return parts[1] if parts[1] in layers else None
    if parts[0] in ("game", "tools") and parts[0] in layers:
        return parts[0]
    return None


def violations(root, layers):
    found = []
    for top in ("src", "game", "tools"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(root)
            library = owner(relative, layers)
            if library is None:
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                used = match.group(1)
                if used in layers and layers[used] > layers[library]:
                    found.append(f"{relative}:{number}: {library} includes {line.strip()[len('#include '):]}"
                                 f" ({used} is above {library})")
    return found


def main():
    script_root = pathlib.Path(__file__).resolve().parent.parent
    root = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else script_root
    layers = read_layers(script_root / "scripts" / "layers.txt")
    missing = [name for name in layers if name not in ("game", "tools") and not (root / "src" / name).is_dir()]
    if root == script_root and missing:
        print("layers.txt names libraries with no folder: " + ", ".join(missing))
        return 1
    found = violations(root, layers)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) run up the layers")
        return 1
    print("every include points down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
