"""The documentation stays true to the program: the examples of the pages and
the README are what the built program prints, qelvo.doc is what the pages
render to, the pages name every option letter and exit status of the code
and render without warnings, and the installed tree and the Debian package
hold the program, the link, the pages and the doc, and run."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import support  # noqa: F401  (puts tests/ on the path)
from support import DATA, QELVO, TempDirTest, run

ROOT = os.path.dirname(os.path.dirname(support.HERE))
BUILD = os.environ.get("QELVO_BUILD_DIR") or os.path.dirname(QELVO)
CMAKE = os.environ.get("QELVO_CMAKE") or shutil.which("cmake")
CPACK = os.environ.get("QELVO_CPACK") or shutil.which("cpack")
PAGES = {"qelvo": os.path.join(ROOT, "doc", "qelvo.1"),
         "tesquil": os.path.join(ROOT, "doc", "tesquil.1")}


def need(tool):
    """Skips the test, saying which package brings the tool, when it is missing."""
    packages = {"groff": "groff-base", "man": "man-db", "dpkg-deb": "dpkg",
                "dpkg-shlibdeps": "dpkg-dev", "cmake": "cmake", "cpack": "cmake",
                "readelf": "binutils"}
    if not shutil.which(tool):
        raise unittest.SkipTest("%s not found (Debian: %s)" % (tool, packages.get(tool, tool)))


# The run-time packages of the libraries that the methods and the AES format
# use, by the libraries' names.
LIBRARY_PACKAGES = {"libbz2": "libbz2-1.0", "liblzma": "liblzma5", "libzstd": "libzstd1",
                    "libnettle": "libnettle8"}


def needed_libraries(program):
    """The shared libraries the program names in its dynamic section."""
    need("readelf")
    p = subprocess.run(["readelf", "-d", program], capture_output=True, check=True, timeout=60)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", p.stdout.decode("latin-1"))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def section(page, title):
    """The roff text of one .SH section."""
    m = re.search(r"^\.SH \"?%s\"?\n(.*?)(?=^\.SH |\Z)" % re.escape(title), page, re.M | re.S)
    if not m:
        raise AssertionError("no section %s" % title)
    return m.group(1)


def option_letters(source, function):
    """The letters of the switch in an option parser, '-' (negation) aside."""
    text = read(os.path.join(ROOT, "src", source))
    start = text.index("int %s(" % function)
    body = text[start:text.index("\n}\n", start)]
    return sorted(set(re.findall(r"case '(.)':", body)) - {"-"})


def man_render(path):
    """man's rendering of a page and its warnings."""
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat")
    p = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, env=env,
                       stdin=subprocess.DEVNULL, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class Current(unittest.TestCase):
    """What is written down is what the program and the pages give now."""

    def test_examples_are_what_the_program_prints(self):
        p = subprocess.run([sys.executable, os.path.join(ROOT, "doc", "examples.py"), "--check",
                            "--qelvo", QELVO], capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode("latin-1"))

    def test_qelvo_doc_is_the_rendering_of_the_pages(self):
        need("groff")
        p = subprocess.run(["sh", os.path.join(ROOT, "doc", "make-doc.sh"), "--check"],
                           capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode("latin-1"))

    def test_pages_render_without_warnings(self):
        need("man")
        for name, path in PAGES.items():
            with self.subTest(page=name):
                rc, out, err = man_render(path)
                self.assertEqual(rc, 0, err)
                self.assertEqual(err, "")
                self.assertIn("%s(1)" % name.upper(), out)


class Complete(unittest.TestCase):
    """Every option letter of the code is in its page, every status in qelvo.1."""

    def test_every_option_letter_has_an_entry(self):
        for mode, source, function in (("qelvo", "cli/qelvo.cpp", "qv_opts"),
                                       ("tesquil", "listing/tesquil.cpp", "tq_opts")):
            # The letters that head an entry (.TP) of the OPTIONS section.
            heads = re.findall(r"^\.TP\n(.*)$", section(read(PAGES[mode]), "OPTIONS"), re.M)
            entries = set(re.findall(r"\\-(.)", "\n".join(heads)))
            letters = option_letters(source, function)
            self.assertGreater(len(letters), 5, "the parser was not found in %s" % source)
            for letter in letters:
                with self.subTest(mode=mode, letter=letter):
                    self.assertIn(letter, entries)

    def test_negation_names_every_switch(self):
        # A switch is a letter that a negation turns off ("c ? 0 : 1"); the
        # counted options are listed apart.
        text = read(os.path.join(ROOT, "src", "cli", "qelvo.cpp"))
        start = text.index("int qv_opts(")
        body = text[start:text.index("\n}\n", start)]
        switches = {m.group(1) for m in re.finditer(
            r"case '(.)':\n\s+(?:[\w.]+ = )+c \? 0 : 1;", body)}
        self.assertGreater(len(switches), 5, "no switch found in qv_opts")
        negation = section(read(PAGES["qelvo"]), "OPTIONS")
        listed = negation[negation.index("For a switch"):negation.index("that turns it off")]
        self.assertEqual(set(re.findall(r"\\-(.)", listed)), switches)

    def test_every_exit_status_is_explained(self):
        header = read(os.path.join(ROOT, "src", "qelvo.h"))
        statuses = {int(v) for v in re.findall(r"\bST_[A-Z]+ = (\d+)", header)}
        self.assertIn(50, statuses)
        text = section(read(PAGES["qelvo"]), "EXIT STATUS")
        explained = set()
        for item in re.findall(r"^\.TP\n\.BR? (.*)$", text, re.M):
            explained |= {int(n) for n in re.findall(r"\d+", item)}
        self.assertEqual(statuses - explained, set())

    def test_usage_text_names_the_doc(self):
        self.assertIn(b"see qelvo.doc", run([]).out)
        self.assertTrue(os.path.isfile(os.path.join(ROOT, "qelvo.doc")))


class Installed(TempDirTest):
    """cmake --install and the Debian package."""

    def check_tree(self, top):
        """The installed files under top (a prefix), and that they run."""
        bindir = os.path.join(top, "bin")
        self.assertTrue(os.access(os.path.join(bindir, "qelvo"), os.X_OK))
        self.assertTrue(os.path.islink(os.path.join(bindir, "tesquil")))
        self.assertEqual(os.readlink(os.path.join(bindir, "tesquil")), "qelvo")
        for page in ("qelvo.1", "tesquil.1"):
            installed = os.path.join(top, "share", "man", "man1", page)
            self.assertEqual(read(installed), read(os.path.join(ROOT, "doc", page)))
        self.assertEqual(read(os.path.join(top, "share", "doc", "qelvo", "qelvo.doc")),
                         read(os.path.join(ROOT, "qelvo.doc")))
        sample = os.path.join(DATA, "sample.zip")
        r = run(["-t", sample], prog=os.path.join(bindir, "qelvo"))
        self.assertEqual(r.rc, 0, r)
        self.assertIn("No errors detected in compressed data", r.stdout)
        r = run([sample], prog=os.path.join(bindir, "tesquil"))
        self.assertEqual(r.rc, 0, r)
        self.assertIn("2 files, 9877 bytes uncompressed", r.stdout)

    def cmake_install(self, prefix, destdir=None):
        need("cmake")
        env = dict(os.environ)
        if destdir:
            env["DESTDIR"] = destdir
        p = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix],
                           capture_output=True, env=env, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode("latin-1"))

    def test_install_into_a_prefix(self):
        prefix = self.path("prefix")
        self.cmake_install(prefix)
        self.check_tree(prefix)
        need("man")
        for name in ("qelvo", "tesquil"):
            rc, out, err = man_render(os.path.join(prefix, "share", "man", "man1", name + ".1"))
            self.assertEqual((rc, err), (0, ""))
            self.assertIn("%s(1)" % name.upper(), out)

    def test_install_honours_destdir(self):
        stage = self.path("stage")
        self.cmake_install("/usr", destdir=stage)
        self.check_tree(os.path.join(stage, "usr"))

    def test_debian_package(self):
        need("cpack")
        need("dpkg-deb")
        out = self.path("pkg")
        p = subprocess.run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                            "-B", out], capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout.decode("latin-1") + p.stderr.decode("latin-1"))
        debs = glob.glob(os.path.join(out, "*.deb"))
        self.assertEqual(len(debs), 1, debs)

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", debs[0], name], capture_output=True,
                                  check=True).stdout.decode().strip()
        self.assertEqual(field("Package"), "qelvo")
        self.assertEqual(field("Section"), "utils")
        self.assertIn("ZIP archives", field("Description"))
        depends = field("Depends")
        for lib in ("libc6", "libstdc++6", "libgcc-s1"):
            self.assertRegex(depends, r"(^|, )%s\b" % re.escape(lib))
        # Each method's library that the program loads is a dependency.
        for lib in needed_libraries(QELVO):
            package = LIBRARY_PACKAGES.get(lib.split(".so")[0])
            if package:
                self.assertRegex(depends, r"(^|, )%s\b" % re.escape(package), lib)

        root = self.path("root")
        subprocess.run(["dpkg-deb", "-x", debs[0], root], check=True)
        self.check_tree(os.path.join(root, "usr"))


if __name__ == "__main__":
    unittest.main()
