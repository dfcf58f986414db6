#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it must not use.

The layers are the folders below src, and each uses only those beneath it:
the command line uses the listings, the archive layer, the decoders and
the host; the listings use the archive layer, the decoders and the host;
the archive layer uses the decoders and the host; the decoders and the host
use nothing but themselves.  Every file may include the shared core header
(src/qelvo.h), and the shared core includes no layer at all.  The decoders
reach the system only through the interface the layers above give them:
they include no header of the operating system's own (POSIX, Linux).

    include_layers.py [SRC]        (default: the src folder beside tests)
"""
import os
import re
import sys
import tempfile

CORE = ""       # the files directly in src
USES = {
    "cli": {"cli", "listing", "archive", "decode", "host"},
    "listing": {"listing", "archive", "decode", "host"},
    "archive": {"archive", "decode", "host"},
    "decode": {"decode"},
    "host": {"host"},
    CORE: set(),
}
SHARED = {"qelvo.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
# The layers that may not include the system's headers, and those headers:
# the C library's own (<cstdio>, <cerrno>) and the language's stay allowed.
NO_SYSTEM = {"decode"}
SYSTEM_HEADERS = re.compile(r'^(sys/|linux/|asm/|unistd\.h$|fcntl\.h$|termios\.h$|'
                            r'pthread\.h$|poll\.h$|dirent\.h$|dlfcn\.h$|signal\.h$|'
                            r'sched\.h$|pwd\.h$|grp\.h$|spawn\.h$)')


def violations(src):
    """Every forbidden include under src, as "file:line: text" lines."""
    found = []
    for folder, _dirs, files in sorted(os.walk(src)):
        layer = os.path.relpath(folder, src)
        layer = CORE if layer == "." else layer.split(os.sep)[0]
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            shown = os.path.relpath(path, src)
            if layer not in USES:
                found.append("%s: in no known layer" % shown)
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = SYSTEM_INCLUDE.match(line)
                    if m and layer in NO_SYSTEM and SYSTEM_HEADERS.match(m.group(1)):
                        found.append("%s:%d: %s" % (shown, number, line.strip()))
                        continue
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(1)
                    if header in SHARED:
                        continue
                    target = header.split("/")[0] if "/" in header else None
                    if target not in USES[layer]:
                        found.append("%s:%d: %s" % (shown, number, line.strip()))
    return found


def checker_sees(files):
    """The violations that a tree of the given files shows."""
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return violations(root)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, os.pardir, "src")

    # The checker itself must see each kind of fault: an include upward, one
    # sideways between the decoders and the host, one without a layer, a
    # layer's header in the shared core and a system header in the
    # decoders; and let through what is allowed.
    cases = [
        ({"host/a.h": '#include "archive/entry.h"\n'}, 1),
        ({"decode/a.cpp": '#include "host/host.h"\n'}, 1),
        ({"archive/a.cpp": '  # include "listing/listing.h"\n'}, 1),
        ({"decode/a.h": '#include "other.h"\n'}, 1),
        ({"qelvo.cpp": '#include "decode/decode.h"\n'}, 1),
        ({"decode/a.cpp": '#include <sys/mman.h>\n#include <cstring>\n'
                          '#  include <unistd.h>\n'}, 2),
        ({"host/a.cpp": '#include <sys/mman.h>\n#include <unistd.h>\n'}, 0),
        ({"cli/a.cpp": '#include "listing/listing.h"\n#include "host/host.h"\n'
                       '#include "qelvo.h"\n#include <cstdio>\n',
          "decode/b.cpp": '#include "decode/decode.h"\n#include "qelvo.h"\n'}, 0),
    ]
    for files, want in cases:
        got = checker_sees(files)
        if len(got) != want:
            print("the checker finds %d faults where there are %d in %r: %r"
                  % (len(got), want, files, got))
            return 2

    found = violations(src)
    for v in found:
        print("forbidden include: " + v)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
