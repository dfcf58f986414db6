"""Shared helpers of the black-box tests: run the built binary and compare."""

import hashlib
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # tests/, for zipbuild

QELVO = os.path.abspath(os.environ.get("QELVO_BIN") or os.path.join(HERE, "..", "..", "build", "qelvo"))
TESQUIL = os.path.abspath(os.environ.get("TESQUIL_BIN") or os.path.join(os.path.dirname(QELVO), "tesquil"))
DATA = os.environ.get("QELVO_TEST_DATA") or os.path.join(HERE, "..", "data")

# ThreadSanitizer runs a signal handler only when the call that the signal
# arrived in returns, and the handler's SA_RESTART sends a read of the
# terminal or an open of a named pipe straight back to waiting: a run
# blocked there cannot be interrupted in that build.
SIGNALS_WAIT_FOR_CALLS = os.environ.get("QELVO_SANITIZER") == "thread"
SIGNALS_WAIT_WHY = "under ThreadSanitizer a signal waits until the blocked call returns"


class Result:
    def __init__(self, rc, out, err):
        self.rc = rc
        self.out = out
        self.err = err

    @property
    def stdout(self):
        return self.out.decode("latin-1")

    @property
    def stderr(self):
        return self.err.decode("latin-1")

    def __repr__(self):
        return "Result(rc=%r, stdout=%r, stderr=%r)" % (self.rc, self.stdout, self.stderr)


def run(args, *, prog=None, env=None, stdin=b"", cwd=None, timeout=60, preexec_fn=None):
    """Run the binary with args; env entries are added to a clean copy of
    the environment without QELVO / TESQUIL.  Returns a Result."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("QELVO", "TESQUIL")}
    full_env.setdefault("TZ", "UTC")
    if env:
        full_env.update(env)
    p = subprocess.run([prog or QELVO] + list(args), input=stdin, capture_output=True,
                       env=full_env, cwd=cwd, timeout=timeout, preexec_fn=preexec_fn)
    return Result(p.returncode, p.stdout, p.stderr)


def limited_run(args, cwd, stdin, limit):
    """A run whose files may not grow beyond `limit` bytes: a write past
    it fails as on a full disk."""
    def setup():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return run(args, cwd=cwd, stdin=stdin, preexec_fn=setup)


def file_digests(top):
    """{path relative to top: sha256} of every file under top."""
    found = {}
    for root, _, files in os.walk(top):
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                found[os.path.relpath(p, top)] = hashlib.sha256(fh.read()).hexdigest()
    return found


class TempDirTest(unittest.TestCase):
    """A test with a fresh scratch directory in self.tmp."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qelvo-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, name, data):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p
