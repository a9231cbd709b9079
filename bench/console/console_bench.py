#!/usr/bin/python3
"""The console's weight and how soon it shows the whole tree.

    /usr/bin/python3 bench/console/console_bench.py [BUILD_DIR] [RUNS]

Starts the board emulator of BUILD_DIR (default build/release, else
build/default) with both daemons on free loopback ports, then for each
daemon:

- weight: the compressed bytes of the page and every asset it loads (GET
  with Accept-Encoding: gzip, bodies as sent), and the same uncompressed;
- first full tree: RUNS (default 10) navigations of headless Chromium with
  its cache off, each timed from the start of navigation to the moment the
  page has built the tree and every node holds its first value or error
  (the page's performance mark "dh-tree-ready"); median and worst.

Loopback only; takes about half a minute. The figures depend on the
machine: on the board's own processor the browser is elsewhere, so the
page's time there is the operator's machine plus the tunnel.
"""
import gzip
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import chromium, free_port, serving, wait_until  # noqa: E402

ASSETS = ["/", "/console/console.js", "/console/console.css", "/console/icon.svg",
          "/console/uPlot.iife.min.js", "/console/uPlot.min.css"]


def weight(port):
    compressed = plain = 0
    for path in ASSETS:
        request = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                         headers={"Accept-Encoding": "gzip"})
        with urllib.request.urlopen(request, timeout=5) as r:
            body = r.read()
            compressed += len(body)
            plain += len(gzip.decompress(body)) if r.headers.get("Content-Encoding") == "gzip" else len(body)
    return compressed, plain


def browser():
    driver = chromium()
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
    return driver


def tree_times(driver, port, runs):
    times = []
    for _ in range(runs):
        driver.get("about:blank")
        driver.get(f"http://127.0.0.1:{port}/")
        deadline = time.monotonic() + 30
        mark = None
        while time.monotonic() < deadline:
            mark = driver.execute_script(
                "const m = performance.getEntriesByName('dh-tree-ready'); return m.length ? m[0].startTime : null;")
            if mark is not None:
                break
            time.sleep(0.02)
        if mark is None:
            waiting = driver.execute_script(
                "return [...document.querySelectorAll('.node')].filter(r => r.dataset.type !== 'command'"
                " && !r.querySelector('.value').dataset.json && !r.dataset.errorCode)"
                ".map(r => r.dataset.path)")
            raise SystemExit(f"console_bench: the tree was not ready within 30 s; no value yet: {waiting}")
        times.append(mark)
    return times


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else ("build/release" if os.path.isdir("build/release") else "build/default")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    emulator = os.path.join(build, "board-emulator", "board_emulator")
    if not os.access(emulator, os.X_OK):
        raise SystemExit(f"console_bench: {emulator} is not built")
    work = tempfile.mkdtemp(prefix="console_bench.")
    sockets = os.path.join(work, "sockets")
    os.mkdir(sockets, 0o700)
    ports = {"lumo": free_port(), "reset": free_port()}
    env = dict(os.environ, DEVICE_HANDLERS_DIR=sockets)
    log = open(os.path.join(work, "emulator.log"), "w")
    process = subprocess.Popen(
        [emulator, "--lumo-port", str(ports["lumo"]), "--kesta-port", str(ports["reset"]),
         "--control-socket", os.path.join(work, "control")],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env)
    driver = None
    try:
        for port in ports.values():
            wait_until(lambda p=port: serving(p), 20, "console_bench: the daemons did not serve")
        driver = browser()
        print(f"{'daemon':8} {'compressed':>11} {'uncompressed':>13} {'tree median':>12} {'tree worst':>11}  ({runs} runs)")
        for name, port in ports.items():
            compressed, plain = weight(port)
            times = tree_times(driver, port, runs)
            print(f"{name:8} {compressed / 1000:9.1f} kB {plain / 1000:10.1f} kB "
                  f"{statistics.median(times):9.0f} ms {max(times):8.0f} ms")
        print("goal: at most 100 kB compressed")
    finally:
        if driver:
            driver.quit()
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.terminate()  # a second signal ends the reset daemon's console check
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        log.close()


if __name__ == "__main__":
    main()
