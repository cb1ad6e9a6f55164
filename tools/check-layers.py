#!/usr/bin/env python3
"""Fails when a C++ file includes a header of a layer it may not use.

Every target publishes the repository root as its include path, so a header-only
reach up the layers (say, platform/system including a header of platform/helper)
compiles and links. This check reads every #include "..." of every .h and .cpp file
and refuses the ones that LAYERS below does not allow.

    check-layers.py [ROOT]    (ROOT: the repository, by default the one holding this script)

Prints one line per refused include and ends with status 1, or with status 0 when
there is none. A source file in a folder LAYERS does not know is refused too, so that
a new folder is given its place in the table.
"""

import os
import re
import sys

# Folder -> the folders its files may include, besides their own. The most specific
# folder holding a file is its layer. Lower layers come first; the order follows the
# libraries each target links (see the CMakeLists.txt files).
LAYERS = {
    "basictools": [],
    "platform/protocol": [],
    "platform/release": [],
    "platform/system": ["basictools", "platform/protocol"],
    "platform/xpc": ["basictools", "platform/protocol", "platform/system"],
    "platform/archive": ["basictools", "platform/system"],
    "platform/authorization": [
        "basictools", "platform/protocol", "platform/system", "platform/xpc", "platform/release"],
    "interprocess": ["basictools", "platform/protocol", "platform/system", "platform/xpc"],
    "platform/helper": [
        "basictools", "platform/protocol", "platform/system", "platform/xpc", "platform/archive",
        "platform/release", "platform/authorization"],
    "platform/tools": ["basictools", "platform/system", "platform/archive"],
    # The update library: the updater's side, never the helper's parts or the tool programs.
    "updatemanager": [
        "basictools", "platform/protocol", "platform/system", "platform/xpc", "platform/archive",
        "platform/release", "platform/authorization", "interprocess"],
    # The application over it.
    "updatemanager/src/updater": [
        "basictools", "platform/protocol", "platform/system", "platform/xpc", "platform/archive",
        "platform/release", "platform/authorization", "interprocess", "updatemanager"],
    # Tests, benchmarks and the tools (the publishing tool, scripts) may use any layer.
    "tests": ["*"],
    "bench": ["*"],
    "tools": ["*"],
}

SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc", ".c")
SKIPPED_FOLDERS = {".git"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)


def layer_of(path):
    """The most specific folder of LAYERS that holds path, or None."""
    best = None
    for folder in LAYERS:
        if (path == folder or path.startswith(folder + "/")) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def sources(root):
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        # Build trees (build*/ at the top, or any folder CMake configured) are not ours to check.
        subfolders[:] = sorted(
            d for d in subfolders
            if d not in SKIPPED_FOLDERS and not (relative == "." and d.startswith("build"))
            and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.normpath(os.path.join(relative, name)).replace(os.sep, "/")


def problems(root):
    for path in sources(root):
        layer = layer_of(path)
        if layer is None:
            yield f"{path}: in no layer (give its folder a place in LAYERS of tools/check-layers.py)"
            continue
        allowed = LAYERS[layer]
        if "*" in allowed:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            text = source.read()
        for match in INCLUDE.finditer(text):
            included = match.group(1)
            target = layer_of(included)
            if target is None or target == layer or target in allowed:
                continue
            line = text.count("\n", 0, match.start()) + 1
            yield f"{path}:{line}: {layer} may not include {included} ({target} is not below it)"


def main(arguments):
    if len(arguments) > 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = arguments[1] if len(arguments) == 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = list(problems(root))
    for problem in found:
        print(problem)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
