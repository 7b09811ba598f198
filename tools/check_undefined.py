#!/usr/bin/env python3
"""Fails the module's link when it leaves one of its own functions undefined.

    python3 tools/check_undefined.py NM MODULE

A Python extension module is linked with undefined symbols allowed (the
interpreter supplies its API at import), so a function of ours that is
declared and called but never defined links and fails only at import. Lists
the module's undefined symbols (`NM -D --undefined-only -C`), prints each in
the kestrune namespace, deletes the module so that the next build links it
again, and exits 1 when there is any.
"""

import pathlib
import subprocess
import sys


def own_undefined(nm: str, module: str) -> list[str]:
    out = subprocess.run([nm, "-D", "--undefined-only", "-C", module], check=True,
                         capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        name = line.split(None, 1)[-1].strip() if line.strip() else ""
        if "kestrune::" in name:
            names.append(name)
    return names


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    nm, module = argv[1], argv[2]
    missing = own_undefined(nm, module)
    if not missing:
        return 0
    for name in missing:
        print(f"{module}: declared and used but defined nowhere: {name}", file=sys.stderr)
    pathlib.Path(module).unlink(missing_ok=True)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
