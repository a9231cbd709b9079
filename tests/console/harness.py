"""What the web console's browser tests share: the board emulator with both
daemons, its control socket, the daemons' API, headless Chromium.

Every emulator runs on ports of its own with its own control socket and
socket folder, so that test classes run side by side (ctest -j). Nothing
here sleeps to synchronise: waits poll a condition until a deadline.
"""

import contextlib
import ctypes
import datetime
import functools
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

# CTest passes the programs it found; by hand, Debian's.
CHROMIUM = os.environ.get("DH_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("DH_CHROMEDRIVER", "/usr/bin/chromedriver")
CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
    "--no-first-run", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--window-size=1280,1000",
]

# Set by main() from the command line (or DH_BUILD_DIR).
BUILD_DIR = os.environ.get("DH_BUILD_DIR", "")

# What runs and has to be ended however the tests end (main() ends them on
# SIGTERM and SIGINT too).
_running = []

_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """In a child before exec: SIGTERM when this test process dies, even by
    SIGKILL (a CTest time-out), so that no emulator or driver is left."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def wait_until(condition, timeout, what, interval=0.1):
    """Polls `condition` until it returns something true; returns that.
    Fails the test with `what` (and the last value) at the deadline."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = condition()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what} "
                                 f"(last: {last!r})")
        time.sleep(interval)


def free_port_pair():
    """A port free on both 127.0.0.1 and [::1] a moment ago (the daemons
    bind both)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as v4:
            v4.bind(("127.0.0.1", 0))
            port = v4.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as v6:
                    v6.bind(("::1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no port free on both loopback addresses")


# --- HTTP --------------------------------------------------------------------

class Answer:
    def __init__(self, status, body):
        self.status = status
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Answer({self.status}, {self.body[:200]!r})"


def http(port, method, target, body=None, headers=None, timeout=45):
    """One request to 127.0.0.1:port; any status is an answer (status 0:
    none came)."""
    data = None if body is None else body.encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", data=data,
                                     method=method, headers=headers or {})
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as r:
            return Answer(r.status, r.read().decode())
    except urllib.error.HTTPError as e:
        return Answer(e.code, e.read().decode())
    except (urllib.error.URLError, ConnectionError, TimeoutError, socket.timeout):
        return Answer(0, "")


class Daemon:
    """One daemon's API, as the tests read it back."""

    def __init__(self, name, handler, port):
        self.name = name          # program name
        self.handler = handler    # "lumo", "reset"
        self.port = port

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def health(self):
        a = http(self.port, "GET", "/v1/health", timeout=5)
        return a.json() if a.status == 200 else None

    def run_id(self):
        h = self.health()
        return h["run"] if h else None

    def get(self, path):
        a = http(self.port, "GET", "/v1/nodes/" + path)
        if a.status != 200:
            raise AssertionError(f"GET {path}: {a}")
        return a.json()[path]

    def put(self, path, value):
        return http(self.port, "PUT", "/v1/nodes/" + path, json.dumps(value))

    def nodes(self, prefix=""):
        a = http(self.port, "GET", "/v1/nodes/" + prefix)
        if a.status != 200:
            raise AssertionError(f"GET /v1/nodes/{prefix}: {a}")
        return a.json()

    def info(self, prefix=""):
        a = http(self.port, "GET", "/v1/info/" + prefix)
        if a.status != 200:
            raise AssertionError(f"GET /v1/info/{prefix}: {a}")
        return a.json()

    def series(self, path):
        a = http(self.port, "GET", "/v1/series?path=" + path)
        if a.status != 200:
            raise AssertionError(f"GET /v1/series?path={path}: {a}")
        return a.json()["series"].get(path, [])

    def dhctl(self, *args):
        """Runs the build's dhctl against this daemon."""
        program = os.environ.get("DH_DHCTL", os.path.join(BUILD_DIR, "dhctl", "dhctl"))
        return subprocess.run([program, "--port", str(self.port), *args],
                              capture_output=True, text=True, timeout=60)


# --- the board emulator -----------------------------------------------------

class Emulator:
    """board_emulator with both daemons on free ports, in a folder of its own
    (control socket, the daemons' sockets, its log)."""

    START_TIMEOUT = 60

    def __init__(self, extra_args=()):
        self.extra_args = list(extra_args)
        self.process = None
        self.folder = None
        self.log_path = None
        self.lumo = None
        self.reset = None

    # Start, retried on other ports when a daemon could not bind (another
    # program took a port between the choice and the bind).
    def start(self):
        self.folder = tempfile.mkdtemp(prefix="dh-console-")
        handlers = os.path.join(self.folder, "handlers")
        os.mkdir(handlers, 0o700)
        os.chmod(handlers, 0o700)  # whatever the umask
        self.control_path = os.path.join(self.folder, "run", "control")
        program = os.environ.get("DH_BOARD_EMULATOR",
                                 os.path.join(BUILD_DIR, "board-emulator", "board_emulator"))
        for attempt in range(5):
            lumo_port = free_port_pair()
            kesta_port = free_port_pair()
            while kesta_port == lumo_port:
                kesta_port = free_port_pair()
            self.lumo = Daemon("lumo_device_handler", "lumo", lumo_port)
            self.reset = Daemon("kesta_device_handler", "reset", kesta_port)
            self.log_path = os.path.join(self.folder, f"emulator-{attempt}.log")
            env = dict(os.environ, DEVICE_HANDLERS_DIR=handlers)
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen(
                    [program, "--lumo-port", str(lumo_port), "--kesta-port", str(kesta_port),
                     "--control-socket", self.control_path, "--stop-timeout", "5",
                     *self.extra_args],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                    preexec_fn=_die_with_parent)
            try:
                wait_until(lambda: self._started() is not None, self.START_TIMEOUT,
                           "both daemons to serve")
            except AssertionError:
                self.stop()
                raise AssertionError("the emulator did not start:\n" + self.log()[-4000:])
            if self._started():
                _running.append(self)
                return self
            log = self.log()
            self._reap()
            if "Address already in use" not in log:
                raise AssertionError("the emulator ended at its start:\n" + log[-4000:])
            print(f"a port was taken; starting again (attempt {attempt + 2})", file=sys.stderr)
        raise AssertionError("the emulator could not get free ports")

    def _started(self):
        """True once both consoles are announced, False when the emulator
        ended, None while it starts."""
        if self.process.poll() is not None:
            return False
        log = self.log()
        if all(f"console of {d.name}: {d.url}\n" in log for d in (self.lumo, self.reset)):
            return True
        return None

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _reap(self):
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(timeout=30)
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def stop(self):
        """SIGTERM; once the emulator is stopping and the amplifier daemon has
        ended, a second SIGTERM ends the reset daemon's console wait (about
        65 s after its start). Kills whatever is left; removes the folder."""
        if self in _running:
            _running.remove(self)
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            with contextlib.suppress(AssertionError):
                wait_until(lambda: self.process.poll() is not None or
                           ("stopping both daemons" in self.log() and
                            "Stopped serving lumo" in self.log().split("stopping both daemons")[-1]),
                           15, "the amplifier daemon to stop")
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            self._reap()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def send(self, command, timeout=120):
        """One control command, as board_emulator --send does; its answer line."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.control_path)
            s.sendall(command.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.decode().rstrip("\n")

    _RESET_LINE = re.compile(r"^(\S+Z) \w+ \[kesta_dh\] Reset of line \d+ requested "
                             r"\((\d+) requests?\)", re.MULTILINE)

    def resets_logged(self, since=0):
        """The resets the reset daemon carried out, from its log after offset
        `since`: (unix time, how many requests it joined). It joins requests
        that come within its toggle delay into one reset."""
        found = []
        for m in self._RESET_LINE.finditer(self.log()[since:]):
            when = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%fZ")
            found.append((when.replace(tzinfo=datetime.timezone.utc).timestamp(),
                          int(m.group(2))))
        return found

    def reset_requests_after(self, since, started):
        """Waits until the reset daemon has carried out a reset requested at
        `started` (unix time) or later; returns how many reset requests it
        carried out since log offset `since`, that one included."""
        wait_until(lambda: any(t >= started - 0.001 for t, _ in self.resets_logged(since)), 10,
                   "the reset daemon to carry out the reset")
        return sum(n for _, n in self.resets_logged(since))

    def status(self):
        """The board's status as a dict (`status` command)."""
        reply = self.send("status")
        if not reply.startswith("ok "):
            raise AssertionError("status: " + reply)
        return dict(pair.split("=", 1) for pair in reply[3:].split())


# --- the browser -------------------------------------------------------------

def new_driver():
    options = webdriver.ChromeOptions()
    # CHROMIUM, started so that it ends with chromedriver.
    options.binary_location = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                           "chromium_launcher.py")
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(CHROMEDRIVER, popen_kw={"preexec_fn": _die_with_parent},
                      env=dict(os.environ, DH_CHROMIUM=CHROMIUM))
    driver = webdriver.Chrome(service=service, options=options)
    _running.append(driver)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(60)
    return driver


def quit_driver(driver):
    if driver in _running:
        _running.remove(driver)
    driver.quit()


def screenshot_dir():
    return os.path.join(BUILD_DIR, "console-test-screenshots")


class ConsoleTest(unittest.TestCase):
    """A test class with its own board emulator and browser. Each test_*
    method that fails saves a screenshot of the browser and prints its path
    and the page's console log."""

    emulator_args = ()

    @classmethod
    def setUpClass(cls):
        cls.emulator = Emulator(cls.emulator_args)
        cls.addClassCleanup(cls.emulator.stop)
        cls.emulator.start()
        cls.lumo = cls.emulator.lumo
        cls.reset = cls.emulator.reset
        cls.driver = new_driver()
        cls.addClassCleanup(quit_driver, cls.driver)

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        for name in list(vars(cls)):
            if name.startswith("test"):
                setattr(cls, name, cls._with_screenshot(getattr(cls, name)))

    @staticmethod
    def _with_screenshot(method):
        @functools.wraps(method)
        def wrapped(self):
            try:
                method(self)
            except BaseException:
                self._save_failure()
                raise
        return wrapped

    def save_screenshot(self, suffix=""):
        """<build dir>/console-test-screenshots/<Class.test>[-suffix].png"""
        with contextlib.suppress(Exception):
            os.makedirs(screenshot_dir(), exist_ok=True)
            name = self.id().split(".", 1)[-1] + (f"-{suffix}" if suffix else "")
            path = os.path.join(screenshot_dir(), name + ".png")
            self.driver.save_screenshot(path)
            print(f"\nscreenshot: {path}", file=sys.stderr)

    def _save_failure(self):
        self.save_screenshot()
        with contextlib.suppress(Exception):
            for entry in self.driver.get_log("browser"):
                print("browser:", entry.get("level"), entry.get("message"), file=sys.stderr)
        with contextlib.suppress(Exception):
            print("emulator log (end):\n" + self.emulator.log()[-3000:], file=sys.stderr)

    # --- the page ---

    def wait(self, timeout=20):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.1)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def open_console(self, daemon, timeout=30):
        """Loads the daemon's console and waits until the tree is built and
        every node has its first value (body[data-ready=true])."""
        self.driver.get(daemon.url)
        self.wait(timeout).until(
            lambda d: d.execute_script("return document.body.dataset.ready") == "true",
            f"the console of {daemon.name} to be ready (body[data-ready=true])")

    def rows(self):
        """Every .node[data-path] of the page: path -> what it shows."""
        return self.js("""
            const rows = {};
            for (const n of document.querySelectorAll('.node[data-path]')) {
                const v = n.querySelector('.value');
                rows[n.dataset.path] = {
                    type: n.dataset.type, valueType: n.dataset.valueType,
                    errorCode: n.dataset.errorCode ?? null, raised: n.dataset.raised ?? null,
                    text: v ? v.textContent.trim() : null, json: v?.dataset.json ?? null};
            }
            return rows;""")

    def row_attr(self, path, selector, attribute):
        """An attribute of the element `selector` inside the node's row (or
        of the row itself when selector is empty)."""
        return self.js("""
            const row = document.querySelector(`.node[data-path="${arguments[0]}"]`);
            const e = row && (arguments[1] ? row.querySelector(arguments[1]) : row);
            return e ? e.getAttribute(arguments[2]) : null;""", path, selector, attribute)

    def value_text(self, path):
        return self.js("""
            const v = document.querySelector(`.node[data-path="${arguments[0]}"] .value`);
            return v ? v.textContent.trim() : null;""", path)


def shown_as(value):
    """The text the page shows for a JSON value: strings without quotes,
    bools as true/false; numbers are compared as numbers (see same_value)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return value
    return json.dumps(value)


def same_value(text, value):
    """Whether the page's text shows `value`; a number may be shown rounded
    to three decimals (data-json holds it exactly)."""
    if text is None:
        return False
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        try:
            return math.isclose(float(text), float(value), rel_tol=1e-9, abs_tol=5e-4)
        except ValueError:
            return False
    return text == shown_as(value)


def same_json(text, value):
    """Whether a data-json attribute holds exactly `value`."""
    try:
        return text is not None and json.loads(text) == value
    except ValueError:
        return False


def main():
    """python3 TEST_FILE BUILD_DIR [unittest arguments, e.g. a class name]"""
    global BUILD_DIR
    if len(sys.argv) < 2:
        print(f"usage: {sys.argv[0]} BUILD_DIR [TestClass ...]", file=sys.stderr)
        sys.exit(2)
    BUILD_DIR = os.path.abspath(sys.argv[1])
    # SIGTERM as SIGINT: out of the tests at once, past the finally below
    # (unittest would count a SystemExit as one test's error and go on).
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
    finally:
        for thing in reversed(list(_running)):
            with contextlib.suppress(Exception):
                quit_driver(thing) if isinstance(thing, webdriver.Chrome) else thing.stop()
