"""Every jar, wheel and zip this machine holds, extracted with -K -o -d DIR,
gives exactly its stored names, contents and (for Unix-made members)
permission bits, and exits 0.

It runs only when QELVO_SYSTEM_ARCHIVES=1 (it reads some hundred megabytes):

    QELVO_SYSTEM_ARCHIVES=1 ctest --test-dir build -R system_archives --output-on-failure

QELVO_ARCHIVE_DIRS (directories separated by ':') replaces the places that
are searched.  An archive is taken when Python's zipfile reads it with
methods 0 and 8 only, without encryption, ZIP64 or bytes in front of it,
and when its names can all be files side by side on Linux: no '..', '.' or
empty component, no absolute name, no control byte, no duplicate, no name
that is a file and a directory at once, within 255 bytes a component.
"""

import concurrent.futures
import glob
import os
import shutil
import stat
import struct
import sys
import tempfile
import unittest
import zipfile

import support  # noqa: F401  (puts tests/ on the path)
from support import run

ENABLED = os.environ.get("QELVO_SYSTEM_ARCHIVES") == "1"
SUFFIXES = (".jar", ".whl", ".zip")
HOST_UNIX = 3


def search_dirs():
    given = os.environ.get("QELVO_ARCHIVE_DIRS")
    if given:
        return [d for d in given.split(":") if d]
    home = os.path.expanduser("~")
    dirs = ["/usr/share/java", "/usr/lib/jvm"] + sorted(glob.glob("/usr/lib/python3*"))
    dirs += ["/usr/local/lib", "/usr/share", "/usr/lib", "/opt", "/root/.pyenv",
             os.path.join(home, ".m2"), os.path.join(home, ".gradle"),
             os.path.join(home, ".cache", "pip")]
    return dirs


def find_archives():
    seen = set()
    for top in search_dirs():
        for dirpath, _, filenames in os.walk(top):
            for f in filenames:
                if not f.lower().endswith(SUFFIXES):
                    continue
                p = os.path.join(dirpath, f)
                try:
                    real = os.path.realpath(p)
                    if real in seen or not os.path.isfile(real) or not os.access(real, os.R_OK):
                        continue
                except OSError:
                    continue
                seen.add(real)
                yield real


def stored_name(info):
    """The name's bytes as the archive holds them."""
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def front_bytes(path):
    """Bytes in front of the archive that its offsets do not count."""
    with open(path, "rb") as f:
        f.seek(0, 2)
        size = f.tell()
        f.seek(max(0, size - 65557))
        tail = f.read()
    at = tail.rfind(b"PK\x05\x06")
    if at < 0 or len(tail) - at < 22:
        return None
    _, _, _, _, _, cd_size, cd_offset, _ = struct.unpack("<4sHHHHIIH", tail[at:at + 22])
    location = size - len(tail) + at
    return location - cd_size - cd_offset


def refusal(path, root_len):
    """Why the archive is left out, or None when it is taken."""
    try:
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
    except Exception as e:      # noqa: BLE001  (any failure to read counts)
        return "unreadable (%s)" % type(e).__name__
    if not infos:
        return "empty"
    if len(infos) >= 0xFFFF or front_bytes(path) != 0:
        return "ZIP64 or bytes in front"
    names = set()
    files = set()
    dirs = set()
    for i in infos:
        if i.compress_type not in (0, 8):
            return "method %d" % i.compress_type
        if i.flag_bits & 1:
            return "encrypted"
        if i.extract_version > 20:
            return "needs version %d" % i.extract_version
        if max(i.file_size, i.compress_size, i.header_offset) >= 0xFFFFFFFF:
            return "ZIP64"
        n = stored_name(i)
        if n in names:
            return "duplicate name"
        names.add(n)
        is_dir = n.endswith(b"/")
        parts = n[:-1].split(b"/") if is_dir else n.split(b"/")
        if n.startswith(b"/") or any(p in (b"", b".", b"..") for p in parts):
            return "absolute, '..', '.' or empty component"
        if any(b < 0x20 or b == 0x7F for b in n):
            return "control byte"
        if any(len(p) > 255 for p in parts) or root_len + len(n) > 4095:
            return "beyond Linux's limits"
        (dirs if is_dir else files).add(b"/".join(parts))
        for k in range(1, len(parts)):
            dirs.add(b"/".join(parts[:k]))
    if files & dirs:
        return "a name that is a file and a directory"
    return None


def check_archive(path, umask):
    """Extract one archive; returns a list of problems (empty when right)."""
    problems = []
    top = tempfile.mkdtemp(prefix="qelvo-sys-")
    try:
        out = os.path.join(top, "out")
        r = run(["-K", "-o", path, "-d", out], timeout=600)
        if r.rc != 0:
            problems.append("exit %d: %s" % (r.rc, r.stderr[-500:]))
        expected = {}
        with zipfile.ZipFile(path) as z:
            for i in z.infolist():
                expected[stored_name(i).rstrip(b"/")] = i
            found = set()
            outb = os.fsencode(out)
            for dirpath, dirnames, filenames in os.walk(outb):
                rel = os.path.relpath(dirpath, outb)
                for f in dirnames + filenames:
                    found.add(os.path.normpath(os.path.join(rel, f)))
            implied = {b"/".join(n.split(b"/")[:k]) for n in expected
                       for k in range(1, n.count(b"/") + 1)}
            extra = found - set(expected) - implied
            missing = set(expected) - found
            if extra or missing:
                problems.append("names: missing %r, extra %r" % (sorted(missing)[:5],
                                                                 sorted(extra)[:5]))
            for n, i in expected.items():
                if n in missing or i.is_dir():
                    continue
                p = os.path.join(outb, n)
                st = os.lstat(p)
                if not stat.S_ISREG(st.st_mode):
                    problems.append("%r is not a regular file" % n)
                    continue
                mode = i.external_attr >> 16
                if i.create_system == HOST_UNIX and mode and not stat.S_ISLNK(mode):
                    want = mode & 0o777 & ~umask
                else:
                    want = (0o444 if i.external_attr & 1 else 0o666) & ~umask
                if stat.S_IMODE(st.st_mode) != want:
                    problems.append("%r: mode %o, not %o" % (n, stat.S_IMODE(st.st_mode), want))
                if not (st.st_mode & stat.S_IRUSR) and os.geteuid() != 0:
                    continue
                with open(p, "rb") as f:
                    if f.read() != z.read(i):
                        problems.append("%r: contents differ" % n)
    except Exception as e:      # noqa: BLE001
        problems.append("%s: %s" % (type(e).__name__, e))
    finally:
        os.system("chmod -R u+rwx '%s' 2>/dev/null" % top)
        shutil.rmtree(top, True)
    return problems


@unittest.skipUnless(ENABLED, "set QELVO_SYSTEM_ARCHIVES=1 to extract every archive on this machine")
class SystemArchives(unittest.TestCase):

    def test_every_archive_extracts_to_its_stored_names(self):
        umask = os.umask(0o022)
        os.umask(umask)
        root_len = len(tempfile.gettempdir()) + len("/qelvo-sys-XXXXXXXX/out/")
        taken = []
        reasons = {}
        for path in find_archives():
            why = refusal(path, root_len)
            if why:
                reasons[why] = reasons.get(why, 0) + 1
            else:
                taken.append(path)
        if not taken:
            self.skipTest("no suitable archive on this machine")
        workers = min(4, os.cpu_count() or 1)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            results = list(pool.map(lambda p: (p, check_archive(p, umask)), taken))
        failed = [(p, probs) for p, probs in results if probs]
        sys.stderr.write("\n%d archives extracted, %d with a fault; %d left out: %s\n" % (
            len(taken), len(failed), sum(reasons.values()),
            ", ".join("%s %d" % kv for kv in sorted(reasons.items(), key=lambda kv: -kv[1]))))
        for p, probs in failed[:20]:
            sys.stderr.write("%s:\n  %s\n" % (p, "\n  ".join(probs[:5])))
        self.assertEqual(failed, [])


if __name__ == "__main__":
    unittest.main()
