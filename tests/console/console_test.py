#!/usr/bin/python3
"""The web console in headless Chromium, against both daemons, unmodified, on
the board emulator.

    /usr/bin/python3 tests/console/console_test.py BUILD_DIR [TestClass[.test] ...]

Each test class starts its own emulator and browser (CTest runs one class per
test, side by side). What the page shows is checked through the DOM the
console promises (docs/api.md, "Web console"); what reached a daemon is read
back through its API, what reached the board through the emulator's status.
"""

import http.server
import json
import os
import re
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

import harness  # noqa: E402
from harness import same_json, same_value, wait_until  # noqa: E402

LOS = "alarms/lossOfSignal/severity"


NUMBERS = ("int", "unsigned int", "float", "double", "long", "unsigned long",
           "long long", "unsigned long long", "short", "unsigned short")


def stable(path, description):
    """Nodes whose value does not change by itself on a quiet board: all but
    the numeric readings under data/ (optical powers, currents,
    temperatures drift)."""
    return not (path.startswith("data/") and description.get("type") != "const value"
                and description.get("valueType") in NUMBERS)


class PageChecks(harness.ConsoleTest):
    """Checks more than one class makes."""

    def differences_from_the_api(self, daemon):
        """What the open page shows otherwise than the API: every node of
        /v1/info/ has its row with its types, one group per first segment;
        stable nodes show the value /v1/nodes/ answers, failing ones their
        error code. One line per difference."""
        info = daemon.info()
        rows = self.rows()
        wrong = [f"{p}: no row" for p in sorted(set(info) - set(rows))]
        wrong += [f"{p}: a row but no such node" for p in sorted(set(rows) - set(info))]
        for path in sorted(set(info) & set(rows)):
            for key, attribute in (("type", "data-type"), ("valueType", "data-value-type")):
                if rows[path][key] != info[path].get(key):
                    wrong.append(f"{path}: {attribute} {rows[path][key]!r}, "
                                 f"description {info[path].get(key)!r}")
        groups = set(self.js(
            "return [...document.querySelectorAll('section.group[data-group]')]"
            ".map(s => s.dataset.group)"))
        if groups != {p.split("/", 1)[0] for p in info}:
            wrong.append(f"groups {sorted(groups)}")
        listing = daemon.nodes()
        for path, value in listing["values"].items():
            if path not in rows or not stable(path, info[path]):
                continue
            if not same_value(rows[path]["text"], value):
                wrong.append(f"{path}: page shows {rows[path]['text']!r}, API {value!r}")
            if not same_json(rows[path]["json"], value):
                wrong.append(f"{path}: data-json {rows[path]['json']!r}, API {value!r}")
        for path, error in listing["errors"].items():
            if path in rows and stable(path, info[path]) and \
                    rows[path]["errorCode"] != str(error["code"]):
                wrong.append(f"{path}: page shows error code {rows[path]['errorCode']!r}, "
                             f"API {error['code']}")
        return wrong

    def assert_page_shows_the_api(self, daemon):
        self.assertEqual(self.differences_from_the_api(daemon), [],
                         f"the console of {daemon.name} against its API")

    def field(self, path):
        return self.driver.find_element(
            By.CSS_SELECTOR, f'.node[data-path="{path}"] form.edit [name="value"]')

    def wait_for_value(self, path, value, timeout=20):
        self.wait(timeout).until(lambda d: same_value(self.value_text(path), value),
                                 f"{path} to show {value!r}")


class ConsoleTree(PageChecks):

    def test_lists_every_node_of_both_daemons_with_their_values(self):
        wrong = []
        for daemon in (self.lumo, self.reset):
            self.open_console(daemon)
            self.assertEqual(self.js("return document.body.dataset.handler"), daemon.handler)
            self.assertEqual(self.js("return document.body.dataset.run"), daemon.run_id())
            self.wait().until(
                lambda d: self.js("return document.querySelector('#connection')"
                                  "?.dataset.state") == "connected",
                "#connection[data-state=connected]")
            self.assertTrue(self.js(
                "return performance.getEntriesByName('dh-tree-ready').length > 0"))
            found = self.differences_from_the_api(daemon)
            if found:
                self.save_screenshot(daemon.handler)
            wrong += [f"{daemon.name}: {line}" for line in found]
        self.assertEqual(wrong, [], "the consoles against their API")

    def test_pages_left_for_others_keep_no_connection(self):
        # The browser keeps left pages for going back, and opens at most six
        # connections to one daemon: a left console that kept its event
        # stream would hold one of them, and the seventh console would wait
        # for its listing for ever.
        for visit in range(8):
            with self.subTest(visit=visit):
                self.driver.get("about:blank")
                self.open_console(self.lumo)
        self.driver.get("about:blank")
        self.driver.back()
        self.wait().until(
            lambda d: self.js("return document.body?.dataset.ready ?? null") == "true",
            "the console brought back from the browser's cache to load again")

    def test_a_string_holding_markup_is_shown_as_text(self):
        # The module's text cannot hold '>' (its prompt ends an answer), so
        # the tag is left open: put into the page as HTML, it would either
        # vanish (the parser drops an unfinished tag) or, closed by the
        # page's own markup, become an <img> whose handler sets the flag.
        # The entity would be decoded as HTML.
        markup = "<img/src/onerror=window.dhXss=1//&amp;"
        self.assertEqual(self.emulator.send("alarm raise " + markup), "ok")
        self.addCleanup(self.emulator.send, "alarm clear all")
        wait_until(lambda: self.lumo.get("data/allAlarms") == markup, 20,
                   "data/allAlarms to hold the markup")
        self.open_console(self.lumo)
        self.assertEqual(self.value_text("data/allAlarms"), markup)
        self.assertEqual(self.js("""
            return document.querySelectorAll(
                '.node[data-path="data/allAlarms"] img, img[onerror]').length"""), 0)
        self.assertIsNone(self.js("return window.dhXss ?? null"))


class ConsoleLiveValues(PageChecks):

    def test_a_value_set_with_dhctl_shows_without_a_reload(self):
        self.open_console(self.lumo)
        self.js("window.dhNotReloaded = true")
        self.addCleanup(self.lumo.put, "config/gain", 18)
        done = self.lumo.dhctl("set", "config/gain", "19")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.wait_for_value("config/gain", 19)
        self.assertTrue(self.js("return window.dhNotReloaded === true"), "the page reloaded")

    def test_an_alarm_of_the_board_stands_out_and_clears(self):
        self.open_console(self.lumo)
        self.assertNotIn("alarm", self.driver.title.lower())
        self.addCleanup(self.emulator.send, "input-power -10")
        self.assertEqual(self.emulator.send("input-power dark"), "ok")
        item = f'#alarms li[data-path="{LOS}"]'
        self.wait().until(lambda d: d.find_elements(By.CSS_SELECTOR, item), item)
        self.wait().until(lambda d: self.row_attr(LOS, "", "data-raised") == "true",
                          "the alarm's row to get data-raised=true")
        self.wait().until(lambda d: d.title.startswith("⚠ "), "⚠ in the title")
        count = self.js("return document.querySelector('#alarms').dataset.count")
        raised = self.js("return document.querySelectorAll('#alarms li[data-path]').length")
        self.assertEqual(count, str(raised))
        self.assertIn(f"{raised} alarm", self.driver.title)

        self.assertEqual(self.emulator.send("input-power -10"), "ok")
        self.wait().until(lambda d: not d.find_elements(By.CSS_SELECTOR, item),
                          "the alarm to leave #alarms")
        self.wait().until(lambda d: "alarm" not in d.title.lower(), "the title without alarm")
        self.assertNotEqual(self.row_attr(LOS, "", "data-raised"), "true")
        self.assertEqual(self.js("return document.querySelector('#alarms').dataset.count"), "0")


class ConsoleEditing(PageChecks):

    def status_of(self, path):
        status = f'.node[data-path="{path}"] .field-status'
        return self.js(f"""
            const s = document.querySelector('{status}');
            return s ? [s.textContent.trim(), s.dataset.code ?? null] : null;""")

    def test_a_setting_edited_on_the_page_reaches_the_daemon_unless_refused(self):
        self.open_console(self.lumo)
        self.addCleanup(self.lumo.put, "config/gain", 18)
        field = self.field("config/gain")
        self.assertEqual(field.get_attribute("type"), "number")
        field.clear()
        field.send_keys("20.5", Keys.ENTER)
        self.wait().until(lambda d: (self.status_of("config/gain") or [""])[0].startswith("set"),
                          ".field-status to say set")
        wait_until(lambda: self.lumo.get("config/gain") == 20.5, 10, "config/gain to be 20.5")
        self.wait_for_value("config/gain", 20.5)

        # Beyond the module's range: the daemon's error beside the field,
        # nothing written.
        field = self.field("config/gain")
        field.clear()
        field.send_keys("100", Keys.ENTER)
        self.wait().until(lambda d: (self.status_of("config/gain") or ["", None])[1] == "-22",
                          '.field-status[data-code="-22"]')
        self.assertTrue(self.status_of("config/gain")[0].startswith("error -22: "),
                        self.status_of("config/gain"))
        self.assertEqual(self.lumo.get("config/gain"), 20.5)
        self.assertTrue(same_value(self.value_text("config/gain"), 20.5))

    def test_the_reset_command_runs_only_when_confirmed(self):
        self.open_console(self.reset)
        log_start = len(self.emulator.log())
        before = int(self.emulator.status()["console_restarts"])
        run = '.node[data-path="command/reset"] button.run'
        result = '.node[data-path="command/reset"] .command-result'
        dialog_open = "return document.querySelector('dialog#confirm')?.open === true"

        self.driver.find_element(By.CSS_SELECTOR, run).click()
        self.wait().until(lambda d: self.js(dialog_open), "dialog#confirm to open")
        self.assertIn("command/reset", self.driver.find_element(By.ID, "confirm-text").text)
        self.driver.find_element(By.ID, "confirm-cancel").click()
        self.wait().until(lambda d: not self.js(dialog_open), "the dialog to close")
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, result).text.strip(), "")

        self.driver.find_element(By.CSS_SELECTOR, run).click()
        self.wait().until(lambda d: self.js(dialog_open), "dialog#confirm to open again")
        confirmed = time.time()
        self.driver.find_element(By.ID, "confirm-ok").click()
        self.wait().until(
            lambda d: d.find_element(By.CSS_SELECTOR, result).text.strip() not in ("", "Running…"),
            "the command's answer in .command-result")
        self.assertIsNone(self.js(f"return document.querySelector('{result}').dataset.code ?? null"))
        # Every reset request since the start, the cancelled dialog's
        # included had it sent one, is carried out by the time the
        # confirmed one is (the daemon joins those that come close together).
        self.assertEqual(self.emulator.reset_requests_after(log_start, confirmed), 1)
        self.assertEqual(int(self.emulator.status()["console_restarts"]), before + 1)


def daemon_pid(daemon):
    """The process id of `daemon` (its program serving its port)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if (args and os.path.basename(args[0]).decode(errors="replace") == daemon.name
                and str(daemon.port).encode() in args):
            return int(entry)
    raise AssertionError(f"no process of {daemon.name} on port {daemon.port}")


class ConsoleRestart(PageChecks):

    def watch_connection_states(self):
        # Every state #connection takes, however briefly.
        self.js("""
            const c = document.querySelector('#connection');
            window.dhStates = [c.dataset.state];
            new MutationObserver(() => window.dhStates.push(c.dataset.state))
                .observe(c, {attributes: true, attributeFilter: ['data-state']});""")

    def restart_and_expect_a_new_run(self, daemon, name, reconnecting=True):
        self.open_console(daemon)
        old_run = daemon.run_id()
        self.assertEqual(self.js("return document.body.dataset.run"), old_run)
        self.watch_connection_states()
        self.assertEqual(self.emulator.send("restart " + name), "ok")
        if reconnecting:
            self.wait(30).until(lambda d: "reconnecting" in self.js("return window.dhStates"),
                                '#connection[data-state="reconnecting"]')
        new_run = wait_until(lambda: (lambda run: run != old_run and run)(daemon.run_id()),
                             30, "a new run")
        self.wait(30).until(
            lambda d: self.js("""return document.body.dataset.run === arguments[0] &&
                document.body.dataset.ready === 'true' &&
                document.querySelector('#connection').dataset.state === 'connected' &&
                document.querySelector('#notice')?.dataset.kind === 'new-run'""", new_run),
            "the new run, reloaded, connected, with the notice")
        self.assertIn("run", self.driver.find_element(By.ID, "notice").text.lower())

    # The reset daemon has no node with events, so no event stream whose end
    # would tell: the page finds out all the same, a daemon that stops
    # answering (held: its socket still takes connections) and a new run.
    # (A restart can be quicker than the page's question, so it need not
    # show as reconnecting.)
    def test_a_daemon_without_events_shows_a_lost_connection_and_a_new_run(self):
        self.open_console(self.reset)
        self.watch_connection_states()
        pid = daemon_pid(self.reset)
        os.kill(pid, signal.SIGSTOP)
        try:
            self.wait(30).until(
                lambda d: self.js("return document.querySelector('#connection').dataset.state")
                == "reconnecting", '#connection[data-state="reconnecting"]')
        finally:
            os.kill(pid, signal.SIGCONT)
        self.wait(30).until(
            lambda d: self.js("return document.querySelector('#connection').dataset.state")
            == "connected", '#connection[data-state="connected"] again')
        self.restart_and_expect_a_new_run(self.reset, "reset", reconnecting=False)
        self.assert_page_shows_the_api(self.reset)

    def test_a_restarted_daemon_shows_as_reconnecting_then_as_a_new_run(self):
        self.restart_and_expect_a_new_run(self.lumo, "lumo")
        # It follows the new run's changes, and shows its values.
        self.addCleanup(self.lumo.put, "config/gain", 18)
        self.assertEqual(self.lumo.put("config/gain", 21.5).status, 200)
        self.wait_for_value("config/gain", 21.5)
        self.assert_page_shows_the_api(self.lumo)


class ConsoleCharts(PageChecks):
    # One sample a second instead of five: live points come sooner.
    emulator_args = ("--lumo-arg=--sample-interval=1",)

    def chart_points(self, path):
        return self.js("""
            const c = document.querySelector(`#charts .chart[data-path="${arguments[0]}"]`);
            return c ? [Number(c.dataset.seriesPoints), Number(c.dataset.livePoints)] : null;""",
                       path)

    def test_a_reading_charts_its_series_and_then_its_new_samples(self):
        wait_until(lambda: len(self.lumo.series("data/gain")) >= 2, 20, "samples of data/gain")
        self.open_console(self.lumo)
        # For a reading, a click on its value opens the chart.
        self.driver.find_element(By.CSS_SELECTOR, '.node[data-path="data/gain"] .value').click()
        self.wait().until(lambda d: (self.chart_points("data/gain") or [0])[0] > 0,
                          "data-series-points > 0")
        self.wait().until(lambda d: self.chart_points("data/gain")[1] > 0,
                          "data-live-points > 0")
        self.driver.find_element(
            By.CSS_SELECTOR, '#charts .chart[data-path="data/gain"] button.chart-close').click()
        self.wait().until(lambda d: self.chart_points("data/gain") is None, "the chart to close")
        # Every numeric node can be charted, but for the constants.
        numeric = [p for p, d in self.lumo.info().items()
                   if d.get("valueType") in NUMBERS and d.get("type") != "const value"]
        self.assertEqual([p for p in numeric if not self.js(
            "return !!document.querySelector("
            "`.node[data-path=\"${arguments[0]}\"] button.chart-open`)", p)], [],
            "numeric nodes without button.chart-open")

    def test_a_setting_charts_the_change_made_through_the_api(self):
        self.open_console(self.lumo)
        self.driver.find_element(
            By.CSS_SELECTOR, '.node[data-path="config/gain"] button.chart-open').click()
        self.wait().until(lambda d: self.chart_points("config/gain") is not None,
                          "the chart of config/gain")
        live = self.chart_points("config/gain")[1]
        self.addCleanup(self.lumo.put, "config/gain", 18)
        self.assertEqual(self.lumo.put("config/gain", 19.5).status, 200)
        self.wait().until(lambda d: self.chart_points("config/gain")[1] > live,
                          "a live point for the new gain")
        # A new run has no change of it yet: the chart, reopened, starts
        # from its value all the same.
        old_run = self.lumo.run_id()
        self.assertEqual(self.emulator.send("restart lumo"), "ok")
        new_run = wait_until(lambda: (lambda run: run != old_run and run)(self.lumo.run_id()),
                             30, "a new run")
        self.wait(30).until(lambda d: self.js(
            "return document.body.dataset.run === arguments[0] && "
            "document.body.dataset.ready === 'true'", new_run), "the new run, reloaded")
        self.wait(30).until(lambda d: self.js("""
            const c = document.querySelector('#charts .chart[data-path="config/gain"]');
            return c ? Number(c.dataset.points || 0) : 0;""") > 0,
            "a point on the reopened chart of config/gain")


class ConsoleTabs(PageChecks):

    def test_consoles_that_hold_every_connection_say_why_they_stall(self):
        # A browser opens at most six connections to one daemon, and each
        # console's event stream holds one: with six open, a console's other
        # requests wait while its stream shows it connected.
        self.open_console(self.lumo)
        first = self.driver.current_window_handle
        for _ in range(5):
            self.driver.switch_to.new_window("tab")
            self.driver.get(self.lumo.url)
        others = [h for h in self.driver.window_handles if h != first]
        self.driver.switch_to.window(first)
        self.wait(90).until(lambda d: self.js(
            "const n = document.querySelector('#notice');"
            "return n && !n.hidden && n.dataset.kind === 'stalled'"),
            "the page to say why its requests get no answer")
        self.assertIn("six connections", self.driver.find_element(By.ID, "notice").text)
        self.assertEqual(self.js("return document.querySelector('#connection').dataset.state"),
                         "connected")
        # With the other tabs closed, the next answer takes the notice away.
        for handle in others:
            self.driver.switch_to.window(handle)
            self.driver.close()
        self.driver.switch_to.window(first)
        self.wait(60).until(lambda d: self.js("return document.querySelector('#notice').hidden"),
                            "the notice to go once requests are answered again")


# The page of another origin: an address on another loopback port, with
# frames and scripted writes aimed at the reset daemon.
OTHER_PAGE = """<!doctype html>
<html><body>
<script>var loaded = []; var formSent = false;</script>
<iframe id="own" src="/inner.html" onload="loaded.push('own')"></iframe>
<iframe id="console" src="{console}" onload="loaded.push('console')"></iframe>
<iframe name="sink" id="sink" onload="if (this.src || formSent) loaded.push('sink')"></iframe>
<form id="form" method="POST" enctype="text/plain" target="sink" action="{reset}">
<input name="true" value=""></form>
</body></html>"""


class _OtherOrigin(http.server.BaseHTTPRequestHandler):
    page = ""

    def do_GET(self):
        body = (self.page if self.path == "/" else
                '<!doctype html><p id="marker">inner</p>').encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ConsoleCrossOrigin(PageChecks):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        handler = type("Handler", (_OtherOrigin,), {"page": OTHER_PAGE.format(
            console=cls.reset.url,
            reset=cls.reset.url + "v1/nodes/command/reset")})
        cls.other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        cls.addClassCleanup(cls.other.server_close)
        threading.Thread(target=cls.other.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.other.shutdown)
        cls.other_url = f"http://127.0.0.1:{cls.other.server_address[1]}/"

    def open_other_page(self):
        self.driver.get(self.other_url)
        self.wait().until(lambda d: {"own", "console"} <= set(self.js("return loaded")),
                          "both frames to load")

    def test_another_origin_cannot_frame_the_console(self):
        # The console itself, as the top page, comes up.
        self.open_console(self.reset)
        self.open_other_page()
        self.driver.switch_to.frame("own")
        self.assertEqual(self.driver.find_element(By.ID, "marker").text, "inner")
        self.driver.switch_to.default_content()
        self.driver.switch_to.frame("console")
        shown = self.js("""return document.querySelectorAll(
            '#connection, #tree, .node, section.group, #alarms').length""")
        self.driver.switch_to.default_content()
        self.assertEqual(shown, 0, "console DOM inside the frame")

    def test_writes_scripted_by_another_origin_are_refused(self):
        self.open_console(self.reset)  # the console works
        log_start = len(self.emulator.log())
        before = int(self.emulator.status()["console_restarts"])
        self.open_other_page()
        target = self.reset.url + "v1/nodes/command/reset"
        outcomes = self.driver.execute_async_script("""
            const [url, done] = arguments;
            const attempt = (init) => fetch(url, init).then(
                r => 'answered ' + r.type + ' ' + r.status, e => 'failed ' + e.name);
            Promise.all([
                attempt({method: 'PUT', body: 'true',
                         headers: {'Content-Type': 'application/json'}}),
                attempt({method: 'POST', body: 'true'}),
                attempt({method: 'POST', body: 'true', mode: 'no-cors'}),
                attempt({method: 'POST', body: 'true', mode: 'no-cors', credentials: 'include',
                         headers: {'Content-Type': 'text/plain'}}),
            ]).then(done);""", target)
        self.js("formSent = true; document.getElementById('form').submit()")
        self.wait().until(lambda d: "sink" in self.js("return loaded"),
                          "the form's answer in its frame")
        print("cross-origin attempts:", json.dumps(outcomes), file=sys.stderr)
        # No script of that page may read an answer.
        for outcome in outcomes:
            self.assertFalse(outcome.startswith("answered cors") or
                             outcome.startswith("answered basic"), outcome)
        # Every request that reached the daemon was answered by now. Our own
        # reset is carried out after any of theirs: it must be the only one.
        own = time.time()
        self.assertEqual(self.reset.put("command/reset", True).status, 200)
        self.assertEqual(self.emulator.reset_requests_after(log_start, own), 1,
                         "a write of the other origin reached the reset line")
        self.assertEqual(int(self.emulator.status()["console_restarts"]), before + 1)

    def test_reads_sent_without_cors_by_another_origin_are_refused(self):
        # Such a page cannot read the answers, but each read would take the
        # module's serial line: the daemon refuses them before any device.
        def refused():
            page = harness.http(self.lumo.port, "GET", "/metrics").body
            found = re.search(r'^dh_http_requests_total\{status="403"\} (\d+)$', page, re.M)
            return int(found.group(1)) if found else 0
        before = refused()
        self.open_other_page()
        outcomes = self.driver.execute_async_script("""
            const [url, done] = arguments;
            const reads = [];
            for (let i = 0; i < 20; ++i)
                reads.push(fetch(url, {mode: 'no-cors'}).then(r => r.type, e => e.name));
            reads.push(new Promise(resolve => {
                const img = new Image();
                img.onload = img.onerror = () => resolve('image');
                img.src = url + '?image';
            }));
            Promise.all(reads).then(done);""", self.lumo.url + "v1/nodes/data/gain")
        self.assertEqual(len(outcomes), 21)
        self.assertGreaterEqual(refused() - before, 21)


if __name__ == "__main__":
    harness.main()
