#!/usr/bin/python3
"""Whether the console stays usable while many nodes change all the time.

    /usr/bin/python3 bench/console/console_load_bench.py [--build DIR] [--nodes N]
        [--interval-ms MS[,MS...]] [--seconds D] [--reduced-motion]

For each interval (default 1000; a list such as 1000,100 gives one row each)
it starts console_load_server of DIR (default build/bench-c, else
build/release, else build/default) on a free loopback port with N nodes
(default 60) that all take a new value every interval, opens its console in
headless Chromium, waits until the page shows every node's first value and
then measures in the page for D seconds (default 20):

- every change the page shows: a MutationObserver on the "data-json"
  attribute of the values; each value is the time the server published it
  (unix ms) plus the node's index / 100, so the page's clock minus that time
  is the delay from the change to its display (browser and server share the
  machine and its clock);
- frames: a requestAnimationFrame counter (frames per second, longest gap);
- long tasks: a PerformanceObserver for "longtask" (main-thread tasks over
  50 ms), their count and the longest;
- the renderer's main-thread busy time and its JavaScript heap and DOM node
  count at the start and at the end (DevTools performance metrics, after a
  garbage collection), and the server's processor time.

--reduced-motion emulates the browser's "prefers-reduced-motion: reduce",
which the page honours by not flashing a changed value: the difference is
what the flashes cost.

Prints one table, a row per interval. Loopback only; each row takes D
seconds and a few more; everything it started is stopped, also on failure.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import chromium, free_port, serving, wait_until  # noqa: E402

SERVER = os.path.join("bench", "console", "console_load_server")

# Installed once the page is ready; window.__load collects until read.
MEASURE = r"""
const b = { start: performance.now(), startMs: Date.now(), frames: 0, longestGap: 0,
  longTasks: [], delays: [], shown: 0, repeats: 0, last: new Map(),
  longTaskSupported: PerformanceObserver.supportedEntryTypes.includes("longtask"),
  visibility: document.visibilityState };
window.__load = b;
new PerformanceObserver((list) => {
  for (const entry of list.getEntries()) b.longTasks.push(entry.duration);
}).observe({ type: "longtask" });
let previous = performance.now();
const frame = (t) => {
  b.frames++;
  if (t - previous > b.longestGap) b.longestGap = t - previous;
  previous = t;
  b.raf = requestAnimationFrame(frame);
};
b.raf = requestAnimationFrame(frame);
b.observer = new MutationObserver((records) => {
  const now = Date.now();
  for (const record of records) {
    const element = record.target;
    if (!element.classList.contains("value") || !element.dataset.json) continue;
    const value = JSON.parse(element.dataset.json);
    if (typeof value !== "number") continue;
    // The page sets the attribute on every render, also to the same value.
    if (b.last.get(element) === value) { b.repeats++; continue; }
    b.last.set(element, value);
    b.shown++;
    b.delays.push(now - Math.floor(value));
  }
});
b.observer.observe(document.querySelector("#tree"),
  { subtree: true, attributes: true, attributeFilter: ["data-json"] });
"""

COLLECT = r"""
const b = window.__load;
b.observer.disconnect();
cancelAnimationFrame(b.raf);
return { elapsed: performance.now() - b.start, frames: b.frames, longestGap: b.longestGap,
  longTasks: b.longTasks, delays: b.delays, shown: b.shown, repeats: b.repeats,
  longTaskSupported: b.longTaskSupported, visibility: b.visibility,
  loadNodes: document.querySelectorAll('.node[data-path^="data/load/"]').length };
"""


def browser(reduced_motion):
    driver = chromium()
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(20)
    driver.execute_cdp_cmd("Performance.enable", {})
    if reduced_motion:
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-reduced-motion", "value": "reduce"}]})
    return driver


def page_metrics(driver):
    driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return {m["name"]: m["value"] for m in metrics}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop(process):
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def measure(driver, server, work, nodes, interval_ms, seconds):
    port = free_port()
    sockets = tempfile.mkdtemp(prefix="sockets.", dir=work)  # mode 0700
    log_path = os.path.join(work, f"server-{interval_ms}.log")
    with open(log_path, "w") as log:
        process = subprocess.Popen(
            [server, "--port", str(port), "--nodes", str(nodes), "--interval-ms", str(interval_ms)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            env=dict(os.environ, DEVICE_HANDLERS_DIR=sockets))
    try:
        wait_until(lambda: serving(port) or process.poll() is not None, 10, "the server did not serve")
        if process.poll() is not None:
            raise RuntimeError(f"the server ended with status {process.returncode}, see {log_path}")
        driver.get("about:blank")
        driver.get(f"http://127.0.0.1:{port}/")
        wait_until(lambda: driver.execute_script("return document.body.dataset.ready === 'true'"),
                   15, "the console was not ready")
        time.sleep(1)  # the first frames after the tree was built are not counted
        before = page_metrics(driver)
        cpu_before = cpu_seconds(process.pid)
        driver.execute_script(MEASURE)
        time.sleep(seconds)
        result = driver.execute_script(COLLECT)
        cpu_after = cpu_seconds(process.pid)
        after = page_metrics(driver)
        if process.poll() is not None:
            raise RuntimeError(f"the server ended with status {process.returncode}, see {log_path}")
    finally:
        stop(process)
    elapsed = result["elapsed"] / 1000
    delays = result["delays"]
    if result["loadNodes"] != nodes or not delays:
        raise RuntimeError(f"the page shows {result['loadNodes']} load nodes and {len(delays)} changes")
    return {
        "nodes": nodes,
        "interval": interval_ms,
        "expected": nodes * 1000 / interval_ms,
        "shown": result["shown"] / elapsed,
        "median": statistics.median(delays),
        "p99": percentile(delays, 0.99),
        "worst": max(delays),
        "fps": result["frames"] / elapsed,
        "gap": result["longestGap"],
        "long_tasks": len(result["longTasks"]),
        "longest": max(result["longTasks"], default=0),
        "busy": (after["TaskDuration"] - before["TaskDuration"]) / elapsed * 100,
        "heap": (before["JSHeapUsedSize"] / 1e6, after["JSHeapUsedSize"] / 1e6),
        "dom": (int(before["Nodes"]), int(after["Nodes"])),
        "server_cpu": (cpu_after - cpu_before) / elapsed * 100,
        "supported": result["longTaskSupported"],
        "visibility": result["visibility"],
    }


def print_table(rows, seconds, reduced_motion):
    print(f"{seconds:g} s each; delay = page clock at display - server's publishing time"
          + ("; prefers-reduced-motion (no flashes)" if reduced_motion else ""))
    print(f"{'nodes':>5} {'interval':>9} {'changes/s':>9} {'shown/s':>8} {'delay med':>9} {'p99':>6} "
          f"{'max':>6} {'fps':>5} {'gap max':>8} {'long tasks':>10} {'longest':>8} {'busy':>5} "
          f"{'JS heap MB':>11} {'DOM nodes':>11} {'server':>6}")
    for r in rows:
        print(f"{r['nodes']:5d} {r['interval']:6d} ms {r['expected']:9.0f} {r['shown']:8.1f} "
              f"{r['median']:6.0f} ms {r['p99']:3.0f} ms {r['worst']:3.0f} ms {r['fps']:5.1f} "
              f"{r['gap']:5.0f} ms {r['long_tasks']:10d} {r['longest']:5.0f} ms {r['busy']:4.0f}% "
              f"{r['heap'][0]:5.1f}>{r['heap'][1]:<5.1f} {r['dom'][0]:5d}>{r['dom'][1]:<5d} "
              f"{r['server_cpu']:5.1f}%")
    notes = set()
    for r in rows:
        if not r["supported"]:
            notes.add("this browser does not report long tasks: their count is 0 for that reason")
        if r["visibility"] != "visible":
            notes.add(f"the page was {r['visibility']}: it renders four times a second then")
    for note in sorted(notes):
        print("note:", note)
    print("busy: the renderer's main thread; server: the server's processor time, of one core")


def main():
    parser = argparse.ArgumentParser(description="The console under a steady stream of changes.")
    parser.add_argument("--build", help="build folder (default build/bench-c, build/release, build/default)")
    parser.add_argument("--nodes", type=int, default=60)
    parser.add_argument("--interval-ms", default="1000", help="one interval or a list: 1000,100")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--reduced-motion", action="store_true",
                        help="emulate prefers-reduced-motion: the page does not flash changes")
    args = parser.parse_args()
    intervals = [int(x) for x in args.interval_ms.split(",")]
    if not 1 <= args.nodes <= 100 or not all(10 <= i <= 60000 for i in intervals) or not 1 <= args.seconds <= 600:
        parser.error("nodes 1 to 100, intervals 10 to 60000 ms, seconds 1 to 600")
    candidates = [args.build] if args.build else ["build/bench-c", "build/release", "build/default"]
    server = next((os.path.join(c, SERVER) for c in candidates if os.access(os.path.join(c, SERVER), os.X_OK)), None)
    if server is None:
        raise SystemExit(f"console_load_bench: {SERVER} is not built in {' or '.join(candidates)}")

    # A SIGTERM ends the run through the clean-up below, as Ctrl-C does.
    def terminate(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, terminate)

    work = tempfile.mkdtemp(prefix="console_load_bench.")  # mode 0700
    driver = None
    failed = False
    try:
        driver = browser(args.reduced_motion)
        rows = [measure(driver, server, work, args.nodes, i, args.seconds) for i in intervals]
        print_table(rows, args.seconds, args.reduced_motion)
    except RuntimeError as e:
        failed = True
        print(f"console_load_bench: {e}", file=sys.stderr)
    finally:
        if driver:
            driver.quit()
        if failed:
            print(f"console_load_bench: the server's logs are kept in {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
