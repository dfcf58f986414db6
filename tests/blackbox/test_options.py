"""Command line: mode selection, option errors, usage texts, environment words."""

import os
import unittest

import support  # noqa: F401  (puts tests/ on the path)
import zipbuild
from support import QELVO, TESQUIL, TempDirTest, run

COMBINATION_ERROR = ("error:  -fn or any combination of -c, -l, -p, -t, -u and -v "
                     "options invalid\n")


class UsageTexts(TempDirTest):
    def test_no_arguments_prints_usage_on_stdout_with_status_0(self):
        r = run([])
        self.assertEqual(r.rc, 0)
        self.assertEqual(r.stderr, "")
        self.assertTrue(r.stdout.startswith("Qelvo "))
        self.assertIn("Usage: qelvo [-Z] [-opts[modifiers]] file[.zip] [list] [-x xlist] [-d exdir]\n"
                      "  Default action is to extract files in list, except those in xlist, to exdir;\n"
                      "  file[.zip] may be a wildcard.  -Z => Tesquil mode (\"qelvo -Z\" for usage).\n\n",
                      r.stdout)
        self.assertIn("  -j  junk paths (don't make directories)    -U  don't make names lowercase\n"
                      "  -$  label removables (-$$ => fixed disks)  -V  retain VMS version numbers\n"
                      "                                             -s  spaces in filenames => '_'\n"
                      "Examples (see qelvo.doc for more info):\n", r.stdout)
        self.assertTrue(r.stdout.endswith(
            "  qelvo -fo foo ReadMe => quietly replace existing ReadMe if archive file newer\n"))

    def test_options_only_print_usage_on_stdout(self):
        r = run(["-q", "-o"])
        self.assertEqual((r.rc, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("Qelvo "))

    def test_bad_option_sends_usage_to_stderr_with_status_10(self):
        for word in ["-k", "-h", "-xqZ", "-qZ"]:
            with self.subTest(word=word):
                r = run([word, "a.zip"])
                self.assertEqual(r.rc, 10)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("Qelvo "))
                self.assertIn("Usage: qelvo [-Z]", r.stderr)

    def test_tesquil_usage(self):
        expected_tail = (
            "\nList name, date/time, attribute, size, compression method, etc., about files\n"
            "in list (excluding those in xlist) contained in the specified .zip archive(s).\n"
            "\"file[.zip]\" may be a wildcard name containing *, ?, [] (e.g., \"[a-j]*.zip\").\n\n"
            "   usage:  tesquil [-12smlvhtz] file[.zip] [list...] [-x xlist...]\n"
            "      or:  qelvo -Z [-12smlvhtz] file[.zip] [list...] [-x xlist...]\n"
            "\nmain listing-format options:             -s  short Unix \"ls -l\" format (def.)\n"
            "  -1  filenames ONLY, one per line       -m  medium Unix \"ls -l\" format\n"
            "  -2  just filenames but allow -h/-t/-z  -l  long Unix \"ls -l\" format\n"
            "                                         -v  verbose, multi-page format\n"
            "miscellaneous options:\n"
            "  -h  print header line      -t  print totals for files listed or for all files\n"
            "  -z  print zipfile comment  -x  exclude filenames that follow from listing\n")
        for prog, args in [(TESQUIL, []), (QELVO, ["-Z"]), (QELVO, ["-Zhtz"])]:
            with self.subTest(prog=prog, args=args):
                r = run(args, prog=prog)
                self.assertEqual((r.rc, r.stderr), (0, ""))
                self.assertTrue(r.stdout.startswith("Tesquil "))
                self.assertTrue(r.stdout.endswith(expected_tail))
        # The letters after -Z are Tesquil options: unknown ones are an error.
        r = run(["-Zanything"])
        self.assertEqual((r.rc, r.stdout), (10, ""))
        self.assertTrue(r.stderr.startswith("Tesquil "))
        self.assertTrue(r.stderr.endswith(expected_tail))


class ModeSelection(TempDirTest):
    def link(self, name):
        p = self.path(name)
        os.symlink(os.path.abspath(QELVO), p)
        return p

    def test_program_names_that_select_tesquil_mode(self):
        for name in ["tesquil", "TESQUIL.EXE", "Tesquil2", "yx", "YX.EXE", "yxz"]:
            with self.subTest(name=name):
                r = run([], prog=self.link(name))
                self.assertTrue(r.stdout.startswith("Tesquil "), r)

    def test_other_names_stay_in_qelvo_mode(self):
        for name in ["qelvo", "tesqui", "y", "xyx", "my-tesquil"]:
            with self.subTest(name=name):
                r = run([], prog=self.link(name))
                self.assertTrue(r.stdout.startswith("Qelvo "), r)

    def test_z_among_environment_words_is_an_option_error(self):
        r = run(["a.zip"], env={"QELVO": "-Z"})
        self.assertEqual(r.rc, 10)
        self.assertTrue(r.stderr.startswith("Qelvo "))

    def test_z_not_first_is_an_option_error(self):
        r = run(["-q", "-Z", "a.zip"])
        self.assertEqual(r.rc, 10)


class Combinations(TempDirTest):
    def test_forbidden_combinations(self):
        for words in [["-ct"], ["-c", "-u"], ["-cv"], ["-tu"], ["-tl"], ["-uv"], ["-pt"],
                      ["-ft"], ["-fn"], ["-f", "-n"], ["-lc"]]:
            with self.subTest(words=words):
                r = run(words + ["a.zip"])
                self.assertEqual(r.rc, 10)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(COMBINATION_ERROR + "Qelvo "), r)

    def test_combination_error_without_zipfile_name_still_goes_to_stderr(self):
        r = run(["-ct"])
        self.assertEqual(r.rc, 10)
        self.assertTrue(r.stderr.startswith(COMBINATION_ERROR))

    def test_negation_takes_a_switch_back(self):
        # -c then "-" before t: only c is set, so the combination is fine.
        zipbuild.write(self.path("a.zip"), [zipbuild.Member("x", b"x")])
        r = run(["-c", "--c", "-t", self.path("a.zip")])
        self.assertNotEqual(r.rc, 10, r)

    def test_n_with_o_cautions_and_goes_on(self):
        zipbuild.write(self.path("a.zip"), [])
        r = run(["-no", self.path("a.zip")])
        self.assertTrue(r.stderr.startswith("caution:  both -n and -o specified; ignoring -o\n"), r)
        self.assertNotEqual(r.rc, 10)


class Splitting(TempDirTest):
    def setUp(self):
        super().setUp()
        zipbuild.write(self.path("a.zip"), [zipbuild.Member("x", b"x")])

    def test_d_without_directory(self):
        r = run([self.path("a.zip"), "-d"], cwd=self.tmp)
        self.assertIn("error:  must specify directory to which to extract with -d option\n", r.stderr)
        self.assertNotIn("filename not matched", r.stderr)

    def test_d_when_not_extracting(self):
        r = run(["-t", self.path("a.zip"), "-d", self.path("out")])
        self.assertTrue(r.stderr.startswith("caution:  not extracting; -d ignored\n"), r)


class EnvironmentWords(TempDirTest):
    def setUp(self):
        super().setUp()
        zipbuild.write(self.path("a.zip"), [zipbuild.Member("x", b"x")], comment=b"the comment")

    def test_environment_words_come_first(self):
        # -q from the environment hides the Archive line; the command line's
        # "--q" takes it back.
        r = run([self.path("a.zip")], env={"QELVO": "-q -z"})
        self.assertEqual(r.stdout, "the comment\n")
        r = run(["--q", self.path("a.zip")], env={"QELVO": "-q -z"})
        self.assertEqual(r.stdout, "Archive:  %s\nthe comment\n" % self.path("a.zip"))

    def test_quiet_levels_add_up(self):
        # One -q still prints the test summary; two silence it.
        p = self.path("a.zip")
        r = run(["-t", p], env={"QELVO": "-q"})
        self.assertEqual(r.stdout, "No errors detected in compressed data of %s.\n" % p)
        r = run(["-tq", p], env={"QELVO": "-q"})
        self.assertEqual((r.rc, r.stdout, r.stderr), (0, "", ""))

    def test_blank_only_value_is_an_empty_zipfile_name(self):
        r = run([], env={"QELVO": "   "}, cwd=self.tmp)
        self.assertEqual(r.rc, 9)
        self.assertIn("can't find either  or .zip, so there.\n", r.stderr)

    def test_tabs_are_part_of_words(self):
        r = run([self.path("a.zip")], env={"QELVO": "-q\t-z"})
        self.assertEqual(r.rc, 10)

    def test_tesquil_reads_its_own_variable(self):
        r = run([], prog=TESQUIL, env={"QELVO": "-K"})
        self.assertEqual(r.rc, 0)


if __name__ == "__main__":
    unittest.main()
