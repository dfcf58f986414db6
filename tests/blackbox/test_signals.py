"""The fatal-signal handler: a message and status for faults, a quiet end
by the signal itself for interrupt, termination and hang-up."""

import os
import signal
import subprocess
import time
import unittest

import support
from support import QELVO, TempDirTest


class Signals(TempDirTest):
    def run_until_blocked(self, sig):
        # Opening a named pipe blocks until a writer comes: the program is
        # then waiting inside the zipfile open when the signal arrives.
        fifo = self.path("pipe.zip")
        os.mkfifo(fifo)
        p = subprocess.Popen([QELVO, "-t", fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.3)
        p.send_signal(sig)
        out, err = p.communicate(timeout=10)
        return p.returncode, out.decode(), err.decode()

    def test_faults_report_a_corrupt_zipfile(self):
        for sig, text in [(signal.SIGSEGV, "segmentation violation"), (signal.SIGBUS, "bus error")]:
            with self.subTest(sig=sig):
                rc, out, err = self.run_until_blocked(sig)
                self.assertEqual(rc, 3)
                self.assertEqual(err, "error:  zipfile probably corrupt (%s)\n" % text)
                os.remove(self.path("pipe.zip"))

    @unittest.skipIf(support.SIGNALS_WAIT_FOR_CALLS, support.SIGNALS_WAIT_WHY)
    def test_interrupt_termination_and_hangup_end_by_the_signal(self):
        # The parent sees the signal (a shell reports 130, 143, 129), not a
        # success.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                rc, out, err = self.run_until_blocked(sig)
                self.assertEqual((rc, err), (-sig, ""))
                os.remove(self.path("pipe.zip"))

    @unittest.skipIf(support.SIGNALS_WAIT_FOR_CALLS, support.SIGNALS_WAIT_WHY)
    def test_ignored_hangup_stays_ignored(self):
        fifo = self.path("pipe.zip")
        os.mkfifo(fifo)
        p = subprocess.Popen([QELVO, "-t", fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        time.sleep(0.3)
        p.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        self.assertIsNone(p.poll())
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=10)
        self.assertEqual(p.returncode, -signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
