#!/usr/bin/env python3
"""Tests tools/check-layers.py: each case writes one include into a small tree of its
own and runs the check on it; the repository itself must pass.

    check-layers-test.py CHECK_SCRIPT REPOSITORY
"""

import os
import subprocess
import sys
import tempfile

# (what, file, the header it includes, refused?)
CASES = [
    ("a lower layer reaching up to the helper", "platform/system/Paths.cpp", "platform/helper/HelperService.h", True),
    ("a header reaching up, not just a source", "platform/xpc/Xpc.h", "platform/authorization/Rights.h", True),
    ("a layer reaching sideways", "platform/xpc/Frame.cpp", "platform/archive/DiskImage.h", True),
    ("the update library reaching into the helper", "updatemanager/src/Manager.cpp", "platform/helper/Policy.h", True),
    ("the update library reaching into the application", "updatemanager/src/Manager.cpp",
     "updatemanager/src/updater/Window.h", True),
    ("the lowest layer reaching up to the protocol", "basictools/Log.cpp", "platform/protocol/HelperProtocol.h", True),
    ("a file in a folder with no layer", "newfolder/Thing.cpp", "basictools/Log.h", True),
    ("the helper taking the protocol", "platform/helper/Service.cpp", "platform/protocol/HelperProtocol.h", False),
    ("a layer taking its own headers", "platform/helper/Service.cpp", "platform/helper/Policy.h", False),
    ("the application taking the update library", "updatemanager/src/updater/Window.cpp",
     "updatemanager/src/Manager.h", False),
    ("the update library taking interprocess", "updatemanager/src/Manager.cpp", "interprocess/src/IPCCommon.h", False),
    ("a test taking any layer", "tests/platform/helper/ServiceTest.cpp", "platform/helper/HelperService.h", False),
    ("a system header", "basictools/Log.cpp", "stdio.h", False),
]


def run(check, root):
    return subprocess.run([sys.executable, check, root], capture_output=True, text=True)


def main(check, repository):
    failures = []
    for what, path, included, refused in CASES:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, os.path.dirname(path)))
            with open(os.path.join(root, path), "w") as source:
                source.write('#pragma once\n\n#include "%s"\n' % included)
            result = run(check, root)
            if (result.returncode == 1) != refused:
                failures.append(f"{what}: status {result.returncode}, output {result.stdout!r}{result.stderr!r}")
            elif refused and not result.stdout.startswith(path):
                failures.append(f"{what}: the refusal does not name {path}: {result.stdout!r}")
            elif refused and "in no layer" not in result.stdout and not result.stdout.startswith(path + ":3:"):
                failures.append(f"{what}: the refusal does not name line 3: {result.stdout!r}")
    result = run(check, repository)
    if result.returncode != 0:
        failures.append(f"the repository: status {result.returncode}\n{result.stdout}{result.stderr}")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
