#!/usr/bin/python3
"""Chromium for the browser tests: gets SIGTERM when the chromedriver that
started it dies, so that a test process killed outright leaves no browser
behind (chromedriver itself ends with the test process)."""

import ctypes
import os
import signal
import sys

PR_SET_PDEATHSIG = 1

if __name__ == "__main__":
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() == 1:  # the driver is gone already
        sys.exit(1)
    chromium = os.environ.get("DH_CHROMIUM", "/usr/bin/chromium")
    os.execv(chromium, [chromium, *sys.argv[1:]])
