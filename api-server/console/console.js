// The daemon's console: its node tree, live, with the raised alarms on top,
// settings edited in place, commands behind a confirmation, and charts of the
// numeric nodes. Everything goes through the daemon's own HTTP API on the
// page's origin; text from the daemon is only ever set as text.
(() => {
  "use strict";

  // Longest a request waits: a device that does not answer gives up after
  // about 35 s, and the daemon answers then.
  const requestTimeoutMs = 45000;
  // The event stream gets a comment every 15 s; this long without a byte
  // means the connection is dead (a tunnel that went away).
  const streamSilenceMs = 40000;
  const chartWindowMs = 15 * 60 * 1000;
  const chartMaxPoints = 2000;
  const maxStreamLine = 1 << 20;
  // Longest event-stream URL: the daemon takes request headers of 8 KiB.
  const maxStreamUrl = 6000;
  // Volatile nodes that are neither sampled nor evented (texts the device
  // reports) are read again this often while the page is visible.
  const refreshMs = 30000;
  // A daemon without evented nodes has no event stream whose loss would show
  // a lost connection: its health is asked this often instead.
  const healthPollMs = 3000;
  // A sample this much older than a chart's last point: the daemon's clock
  // was set back.
  const clockStepMs = 60000;

  const $ = (selector, root = document) => root.querySelector(selector);

  // Makes an element: `props` are properties (className, textContent, type,
  // ...) or, for names with a dash, attributes. Never HTML.
  function make(tag, props = {}, ...children) {
    const element = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null) continue;
      if (key.includes("-")) element.setAttribute(key, value);
      else element[key] = value;
    }
    for (const child of children) {
      if (child !== null && child !== undefined) element.append(child);
    }
    return element;
  }

  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  class ApiError extends Error {
    constructor(code, message, status) {
      super(message);
      this.code = code;
      this.status = status;
    }
  }

  // One request to the API; the answer's JSON, or an ApiError with the
  // daemon's code and message (or -110 when nothing answered in time).
  async function api(path, options = {}) {
    let response;
    try {
      response = await fetch(path, {
        cache: "no-store",
        ...options,
        signal: options.signal || AbortSignal.timeout(requestTimeoutMs),
      });
    } catch (error) {
      if (error.name === "AbortError" && options.signal) throw error;
      // The stream is up, yet a request got nowhere: the browser's six
      // connections to this address are likely all held, by the streams of
      // other consoles of this daemon.
      if (state.streams.some((stream) => stream.connected)) {
        notice("No answer from the daemon in " + Math.round(requestTimeoutMs / 1000) +
          " s while its event stream is up. A browser opens at most six connections to one " +
          "address: other tabs with this console may hold them all; close some.", "stalled");
      }
      throw new ApiError(-110, "No answer from the daemon: " + error.message, 0);
    }
    if ($("#notice").dataset.kind === "stalled") $("#notice").hidden = true;
    let body = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    if (!response.ok) {
      const e = body && body.error;
      throw new ApiError(e ? e.code : -5, e ? e.message : "HTTP " + response.status, response.status);
    }
    return body;
  }

  const nodeUrl = (path) => "/v1/nodes/" + path.split("/").map(encodeURIComponent).join("/");

  const numericTypes = new Set([
    "int", "unsigned int", "long", "unsigned long", "long long", "unsigned long long",
    "short", "unsigned short", "int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t",
    "uint32_t", "int64_t", "uint64_t", "float", "double", "number", "integer",
  ]);
  const isNumericType = (valueType) => numericTypes.has(valueType);
  const isIntegerType = (valueType) => isNumericType(valueType) && !/float|double|number/.test(valueType);

  function displayText(value) {
    if (typeof value === "string") return value;
    if (typeof value === "number") {
      if (Number.isInteger(value)) return String(value);
      return String(Math.round(value * 1000) / 1000);
    }
    if (value === null) return "null";
    return JSON.stringify(value);
  }

  const errorText = (error) => "error " + error.code + (error.message ? ": " + error.message : "");

  function alarmRaised(node) {
    if (!node.path.startsWith("alarms/") || node.error || node.value === undefined) return false;
    return node.value === true || (typeof node.value === "number" && node.value !== 0);
  }

  // A command's confirmation names what it does to the hardware.
  function commandEffect(node) {
    const name = node.path.split("/").pop();
    if (/reboot/i.test(name)) return "The device restarts: its service is interrupted until it is up again.";
    if (/reset/i.test(name)) return "The hardware is reset at once: what it does is interrupted.";
    return "The command runs on the device at once.";
  }

  const state = {
    generation: 0,      // each load of the tree; older loads' work stops
    run: null,
    handler: "",
    nodes: new Map(),   // path -> node
    pending: new Set(), // nodes whose display is out of date
    frame: 0,
    listed: false,
    connection: "connecting",
    interval: 5,
    seriesSince: 0,     // the daemon's time (ms) of the newest sample seen
    seriesAfter: null,  // the last series answer's "next": samples after it are new
    charts: new Map(),  // path -> chart
    streams: [],        // the event streams: url, connected, lastEventId, controller
  };

  // ---- Display, batched per animation frame (per quarter second in a
  // background tab, where frames do not run but the title must change).

  function schedule(node) {
    if (node) state.pending.add(node);
    if (state.frame) return;
    if (document.hidden) {
      state.frame = setTimeout(flush, 250);
    } else {
      state.frame = requestAnimationFrame(flush);
    }
  }

  function flush() {
    state.frame = 0;
    const nodes = [...state.pending];
    state.pending.clear();
    for (const node of nodes) render(node);
    if (nodes.some((node) => node.path.startsWith("alarms/"))) renderAlarms();
    for (const chart of state.charts.values()) {
      if (chart.dirty) drawChart(chart);
    }
    checkReady();
  }

  function render(node) {
    const valueElement = node.valueElement;
    if (!valueElement) return;
    const before = valueElement.textContent;
    const show = (text) => {
      if (text !== before) valueElement.textContent = text;
    };
    if (node.error) {
      node.row.dataset.errorCode = String(node.error.code);
      show(errorText(node.error));
      valueElement.classList.remove("empty");
      valueElement.removeAttribute("data-json");
    } else if (node.value !== undefined) {
      node.row.removeAttribute("data-error-code");
      show(displayText(node.value));
      valueElement.classList.toggle("empty", node.value === "");
      const json = JSON.stringify(node.value);
      if (valueElement.dataset.json !== json) {
        valueElement.dataset.json = json;
        if (typeof node.value === "number") valueElement.title = String(node.value);
      }
    }
    if (node.path.startsWith("alarms/")) node.row.dataset.raised = String(alarmRaised(node));
    // A change is marked for a second (two repaints a change, not an
    // animation that draws every frame); a sample that reads the same is not.
    if (node.shown && valueElement.textContent !== before) markChanged(node);
    node.shown = true;
    if (node.form) syncForm(node);
  }

  const changeMarkMs = 1000;
  const marked = new Map(); // node -> when its value was marked as changed
  let unmarkTimer = 0;

  function markChanged(node) {
    node.valueElement.classList.add("changed");
    marked.set(node, performance.now());
    if (!unmarkTimer) unmarkTimer = setInterval(unmark, 250);
  }

  function unmark() {
    const now = performance.now();
    for (const [node, since] of marked) {
      if (now - since < changeMarkMs) continue;
      node.valueElement.classList.remove("changed");
      marked.delete(node);
    }
    if (!marked.size) {
      clearInterval(unmarkTimer);
      unmarkTimer = 0;
    }
  }

  function renderAlarms() {
    const raised = [...state.nodes.values()].filter(alarmRaised);
    const list = $("#alarm-list");
    list.replaceChildren(
      ...raised.map((node) =>
        make("li", { "data-path": node.path },
          make("a", { href: "#" + node.rowId, textContent: node.path }),
          " (severity " + displayText(node.value) + ")")));
    $("#alarms").dataset.count = String(raised.length);
    renderTitle(raised.length);
  }

  function renderTitle(raisedCount = Number($("#alarms").dataset.count)) {
    const name = (state.handler || "device") + " console";
    const prefix = raisedCount > 0 ? "⚠ " + raisedCount + (raisedCount === 1 ? " alarm · " : " alarms · ") : "";
    const offline = state.connection === "connected" ? "" : "(" + state.connection + ") ";
    document.title = prefix + offline + name;
  }

  function checkReady() {
    if (document.body.dataset.ready === "true" || !state.listed) return;
    for (const node of state.nodes.values()) {
      if (node.readable && node.value === undefined && !node.error && !node.unlisted) return;
    }
    document.body.dataset.ready = "true";
    $("#tree").setAttribute("aria-busy", "false");
    performance.mark("dh-tree-ready");
  }

  function setConnection(connection) {
    state.connection = connection;
    const element = $("#connection");
    element.dataset.state = connection;
    element.textContent = {
      connecting: "Connecting…",
      connected: "Connected",
      reconnecting: "Connection lost, reconnecting…",
    }[connection];
    document.documentElement.dataset.connection = connection;
    for (const node of state.nodes.values()) {
      if (node.form) syncForm(node);
      if (node.runButton) node.runButton.disabled = connection !== "connected";
    }
    renderTitle();
  }

  function notice(text, kind) {
    const element = $("#notice");
    element.textContent = text;
    element.dataset.kind = kind;
    element.hidden = false;
  }

  // ---- Values from every source: the listing, the event stream, samples.

  function setValue(node, value) {
    node.value = value;
    node.error = null;
    schedule(node);
    const chart = state.charts.get(node.path);
    if (chart) startLine(chart);
  }

  function setError(node, error) {
    node.error = { code: error.code, message: error.message || "" };
    schedule(node);
  }

  // ---- The tree

  function describe(info) {
    const parts = [info.valueType, info.type].filter(Boolean);
    if (info.unit) parts.push(info.unit);
    const constraints = info.constraints || {};
    if (Array.isArray(constraints.allowed)) parts.push("one of " + constraints.allowed.map(displayText).join(", "));
    if (constraints.min !== undefined || constraints.max !== undefined) {
      parts.push("range " + displayText(constraints.min ?? "…") + " to " + displayText(constraints.max ?? "…"));
    }
    if (info.defaultValue !== undefined) parts.push("default " + displayText(info.defaultValue));
    const caps = info.capabilities || {};
    const access = [caps.read && "read", caps.write && "write", caps.subscribe && "events"].filter(Boolean);
    if (access.length) parts.push(access.join("/"));
    return parts.join(" · ");
  }

  function buildTree(infos) {
    const tree = $("#tree");
    const groups = new Map();
    state.nodes.clear();
    marked.clear();
    // Readings first, then what an operator changes, then the alarms'
    // details (their summary is on top); other folders after them.
    const order = ["data", "config", "command", "alarms"];
    const rank = (path) => {
      const i = order.indexOf(path.split("/")[0]);
      return i < 0 ? order.length : i;
    };
    const paths = Object.keys(infos).sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0));
    let index = 0;
    for (const path of paths) {
      const info = infos[path] || {};
      const groupName = path.split("/")[0];
      if (!groups.has(groupName)) {
        groups.set(groupName, make("section", { className: "group", "data-group": groupName },
          make("h2", { textContent: groupName })));
      }
      const caps = info.capabilities || {};
      const node = {
        path,
        info,
        rowId: "node-" + index++,
        readable: Boolean(caps.read),
        subscribable: Boolean(caps.subscribe),
        writable: Boolean(caps.write),
        command: info.type === "command",
        numeric: isNumericType(info.valueType),
        sampled: false,
        value: undefined,
        error: null,
        shown: false,
      };
      node.row = make("div", {
        className: "node", id: node.rowId, "data-path": path,
        "data-type": info.type || "", "data-value-type": info.valueType || "",
      });
      const name = make("div", { className: "name" },
        make("code", { textContent: path.slice(groupName.length + 1) }), " ",
        make("span", { className: "meta", textContent: describe(info) }));
      if (info.description) name.append(make("span", { className: "description", textContent: info.description }));
      const chartable = node.numeric && !node.command && info.type !== "const value";
      if (chartable && path.startsWith("data/")) {
        node.valueElement = make("button", { type: "button", className: "value", title: "Chart of " + path });
        node.valueElement.addEventListener("click", () => openChart(node));
      } else {
        node.valueElement = make("span", { className: "value" });
      }
      const controls = make("div", { className: "controls" });
      if (node.command) buildCommand(node, controls);
      else if (node.writable && info.type === "config param") buildForm(node, controls);
      if (chartable) {
        const open = make("button", { type: "button", className: "chart-open", textContent: "Chart",
          "aria-label": "Chart of " + path });
        open.addEventListener("click", () => openChart(node));
        controls.append(open);
      }
      node.row.append(name, node.valueElement, controls);
      groups.get(groupName).append(node.row);
      state.nodes.set(path, node);
    }
    tree.replaceChildren(...groups.values());
    applyFilter();
    renderAlarms();
  }

  function applyFilter() {
    const text = $("#filter").value.trim().toLowerCase();
    for (const node of state.nodes.values()) node.row.hidden = text !== "" && !node.path.toLowerCase().includes(text);
    for (const group of document.querySelectorAll("#tree .group")) {
      group.hidden = !group.querySelector(".node:not([hidden])");
    }
  }

  // ---- Settings

  function buildForm(node, controls) {
    const info = node.info;
    const constraints = info.constraints || {};
    let field;
    if (Array.isArray(constraints.allowed)) {
      field = make("select", { name: "value" },
        ...constraints.allowed.map((v) => make("option", { value: JSON.stringify(v), textContent: displayText(v) })));
    } else if (info.valueType === "bool") {
      field = make("input", { type: "checkbox", name: "value", role: "switch" });
    } else if (node.numeric) {
      field = make("input", { type: "number", name: "value", step: "any", inputMode: "decimal" });
      if (constraints.min !== undefined) field.min = String(constraints.min);
      if (constraints.max !== undefined) field.max = String(constraints.max);
    } else {
      field = make("input", { type: "text", name: "value", maxLength: 4096 });
    }
    field.setAttribute("aria-label", "New value of " + node.path);
    const apply = make("button", { type: "submit", className: "apply", textContent: "Set" });
    const status = make("output", { className: "field-status", "aria-live": "polite" });
    const form = make("form", { className: "edit", noValidate: true }, field, apply, status);
    node.form = form;
    node.field = field;
    node.fieldStatus = status;
    node.dirty = false;
    node.writing = false;

    const startEdit = () => {
      if (node.dirty) return;
      node.dirty = true;
      node.base = JSON.stringify(node.value);
      form.dataset.dirty = "true";
    };
    field.addEventListener("input", startEdit);
    field.addEventListener("change", startEdit);
    field.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        cancelEdit(node);
      } else if (event.key === "Enter" && field.type === "checkbox") {
        event.preventDefault();
        form.requestSubmit();
      }
    });
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      submitForm(node);
    });
    controls.append(form);
  }

  function fieldValue(node) {
    const field = node.field;
    if (field.tagName === "SELECT") return { value: JSON.parse(field.value) };
    if (field.type === "checkbox") return { value: field.checked };
    if (field.type === "number") {
      const text = field.value.trim();
      const number = Number(text);
      if (text === "" || !Number.isFinite(number)) return { invalid: "Not a number: enter a number" };
      if (isIntegerType(node.info.valueType) && !Number.isInteger(number)) {
        return { invalid: "Not a whole number: " + node.info.valueType + " takes whole numbers" };
      }
      return { value: number };
    }
    return { value: field.value };
  }

  function showFieldValue(node) {
    const field = node.field;
    if (node.value === undefined || node.error) return;
    if (field.tagName === "SELECT") field.value = JSON.stringify(node.value);
    else if (field.type === "checkbox") field.checked = node.value === true;
    else field.value = typeof node.value === "number" ? String(node.value) : node.value;
  }

  // Keeps a form in step with its node: an untouched form shows the current
  // value; one being edited is marked stale when the node changes under it.
  function syncForm(node) {
    const form = node.form;
    const connected = state.connection === "connected";
    node.form.querySelector(".apply").disabled = !connected || node.writing;
    if (!node.dirty) {
      showFieldValue(node);
      return;
    }
    if (node.error || node.value === undefined) return;
    if (JSON.stringify(node.value) !== node.base && form.dataset.stale !== "true") {
      form.dataset.stale = "true";
      fieldStatus(node, "The value changed to " + displayText(node.value) + " while you edited", "stale");
    }
  }

  function cancelEdit(node) {
    node.dirty = false;
    delete node.form.dataset.dirty;
    delete node.form.dataset.stale;
    fieldStatus(node, "", "");
    showFieldValue(node);
  }

  function fieldStatus(node, text, kind, code) {
    const status = node.fieldStatus;
    status.textContent = text;
    if (kind) status.dataset.kind = kind;
    else delete status.dataset.kind;
    if (code !== undefined) status.dataset.code = String(code);
    else delete status.dataset.code;
  }

  async function submitForm(node) {
    if (node.writing || state.connection !== "connected") return;
    const form = node.form;
    if (form.dataset.stale === "true") {
      // The user saw another value than the one now in force: nothing is
      // written until they confirm again.
      delete form.dataset.stale;
      node.base = JSON.stringify(node.value);
      fieldStatus(node, "Not written: the value is now " + displayText(node.value) +
        ". Set again to write yours.", "stale");
      return;
    }
    const parsed = fieldValue(node);
    if (parsed.invalid) {
      fieldStatus(node, parsed.invalid, "invalid", -22);
      return;
    }
    const generation = state.generation;
    node.writing = true;
    syncForm(node);
    fieldStatus(node, "Writing…", "writing");
    try {
      await api(nodeUrl(node.path), {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(parsed.value),
      });
      if (generation !== state.generation) return;
      // The write answers {}: the value in force is read back.
      let shown = parsed.value;
      try {
        const answer = await api(nodeUrl(node.path));
        if (answer && node.path in answer) {
          shown = answer[node.path];
          setValue(node, shown);
        }
      } catch (error) {
        if (error instanceof ApiError) setError(node, error);
      }
      node.dirty = false;
      delete form.dataset.dirty;
      delete form.dataset.stale;
      fieldStatus(node, "set: " + displayText(shown), "ok");
    } catch (error) {
      if (generation !== state.generation) return;
      fieldStatus(node, errorText(error), "error", error.code ?? -5);
    } finally {
      node.writing = false;
      if (generation === state.generation) syncForm(node);
    }
  }

  // ---- Commands

  function buildCommand(node, controls) {
    const button = make("button", { type: "button", className: "run danger",
      textContent: "Run " + node.path.split("/").pop() });
    const result = make("output", { className: "command-result", "aria-live": "polite" });
    let argument = null;
    if (node.info.valueType && node.info.valueType !== "bool") {
      argument = make("input", { type: "text", name: "value", "aria-label": "Argument of " + node.path,
        placeholder: node.info.valueType });
      controls.append(argument);
    }
    button.disabled = state.connection !== "connected";
    button.addEventListener("click", () => confirmCommand(node, argument));
    node.runButton = button;
    node.commandResult = result;
    controls.append(button, result);
  }

  function confirmCommand(node, argument) {
    const dialog = $("#confirm");
    if (dialog.open) return;
    let value = true;
    if (argument) {
      try {
        value = JSON.parse(argument.value);
      } catch {
        value = argument.value;
      }
    }
    const where = state.handler + " daemon at " + location.host;
    $("#confirm-title").textContent = "Run " + node.path + "?";
    $("#confirm-text").textContent = "Runs " + node.path + " on the " + where + ".\n" +
      (node.info.description ? node.info.description + "\n" : "") + commandEffect(node);
    $("#confirm-ok").textContent = "Run " + node.path.split("/").pop();
    dialog.returnValue = "";
    dialog.onclose = () => {
      dialog.onclose = null;
      if (dialog.returnValue === "ok") runCommand(node, value);
      else node.runButton.focus();
    };
    dialog.showModal();
    $("#confirm-cancel").focus();
  }

  async function runCommand(node, value) {
    const result = node.commandResult;
    const generation = state.generation;
    node.runButton.disabled = true;
    result.textContent = "Running…";
    delete result.dataset.code;
    try {
      const answer = await api(nodeUrl(node.path), {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(value),
      });
      if (generation !== state.generation) return;
      const returned = answer && node.path in answer ? answer[node.path] : undefined;
      result.textContent = "done" + (returned !== undefined ? ": " + displayText(returned) : "") +
        " at " + new Date().toLocaleTimeString();
    } catch (error) {
      if (generation !== state.generation) return;
      result.textContent = errorText(error);
      result.dataset.code = String(error.code ?? -5);
    } finally {
      node.runButton.disabled = state.connection !== "connected";
    }
  }

  // ---- Charts

  function chartPointsOf(entries) {
    const points = [];
    for (const [ms, value] of entries || []) {
      if (typeof ms !== "number") continue;
      points.push([ms, typeof value === "number" ? value : value === true ? 1 : value === false ? 0 : null]);
    }
    return points;
  }

  async function openChart(node) {
    const existing = state.charts.get(node.path);
    if (existing) {
      existing.element.scrollIntoView({ block: "nearest" });
      return;
    }
    const close = make("button", { type: "button", className: "chart-close", textContent: "Close",
      "aria-label": "Close the chart of " + node.path });
    const meta = make("span", { className: "meta", textContent: "loading the last 15 minutes…" });
    const plot = make("div", { className: "plot" });
    const element = make("section", { className: "chart", "data-path": node.path,
      "data-series-points": "0", "data-live-points": "0" },
    make("header", {}, make("h2", {}, make("code", { textContent: node.path })), meta, close), plot);
    const chart = { node, element, meta, plotElement: plot, points: [], live: 0, fromSeries: 0, plot: null,
      dirty: false, loaded: false, pendingLive: [] };
    close.addEventListener("click", () => closeChart(chart));
    state.charts.set(node.path, chart);
    $("#charts").prepend(element);
    element.scrollIntoView({ block: "nearest" });
    close.focus();
    await loadChart(chart);
  }

  async function loadChart(chart) {
    const path = chart.node.path;
    try {
      const answer = await api("/v1/series?path=" + encodeURIComponent(path));
      if (state.charts.get(path) !== chart) return;
      let points = chartPointsOf(answer.series && answer.series[path]);
      if (points.length) {
        const newest = points[points.length - 1][0];
        points = points.filter(([ms]) => ms >= newest - chartWindowMs);
      }
      // Live points that came while the series was on its way.
      const last = points.length ? points[points.length - 1][0] : -Infinity;
      const live = chart.pendingLive.filter(([ms]) => ms > last);
      chart.fromSeries = points.length;
      chart.points = points.concat(live);
      chart.live = live.length;
      chart.loaded = true;
      chart.pendingLive = [];
      startLine(chart);
      chart.meta.textContent = chart.node.sampled || !chart.node.subscribable
        ? "samples every " + (answer.interval || state.interval) + " s"
        : "its changes";
    } catch (error) {
      if (state.charts.get(path) !== chart) return;
      chart.loaded = true;
      chart.meta.textContent = "no series: " + errorText(error);
    }
    chart.dirty = true;
    schedule();
  }

  // A setting that has not changed since the history began has no series:
  // its value now, at the daemon's time, starts the line. Tried again when
  // the value or the daemon's time comes later (a chart reopened for a new
  // run waits for both).
  function startLine(chart) {
    if (!chart.loaded || chart.points.length || !state.seriesSince ||
      typeof chart.node.value !== "number") return;
    chart.points.push([state.seriesSince, chart.node.value]);
    chart.dirty = true;
    schedule();
  }

  // A new point of a chart's node, from an event or a sample (the daemon's
  // time, in ms).
  function addChartPoint(path, ms, value) {
    const chart = state.charts.get(path);
    if (!chart) return;
    const point = [ms, typeof value === "number" ? value : null];
    if (!chart.loaded) {
      if (chart.pendingLive.length < chartMaxPoints) chart.pendingLive.push(point);
      return;
    }
    const points = chart.points;
    const last = points.length ? points[points.length - 1][0] : null;
    if (last !== null && last >= ms) {
      // A point the chart has (or one that came late) is skipped; one much
      // earlier means the daemon's clock was set back, and the points
      // before are of another time.
      if (last - ms < clockStepMs) return;
      points.length = 0;
    }
    points.push(point);
    chart.live++;
    // The window slides, but keeps the point before it: a setting that
    // changed long ago still has its line.
    let drop = 0;
    while (points.length - drop > chartMaxPoints ||
      (points.length - drop > 2 && points[drop + 1][0] < ms - chartWindowMs)) drop++;
    if (drop) points.splice(0, drop);
    chart.dirty = true;
    schedule();
  }

  // The daemon's clock as far as the page knows it (its newest sample), in
  // seconds; the browser's when there is none.
  const daemonNow = () => (state.seriesSince || Date.now()) / 1000;

  // The time axis: a minute either side of a single point (uPlot would
  // give it a thousand days), the last window when there is none.
  function chartRange(xs, min, max) {
    if (!xs || !xs.length || min === null || max === null) {
      const now = daemonNow();
      return [now - chartWindowMs / 1000, now];
    }
    if (xs.length === 1) return [xs[0] - 60, xs[0] + 60];
    return [min, max];
  }

  function chartColor(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || "#1a5fb4";
  }

  function drawChart(chart) {
    chart.dirty = false;
    chart.element.dataset.seriesPoints = String(chart.fromSeries);
    chart.element.dataset.livePoints = String(chart.live);
    chart.element.dataset.points = String(chart.points.length);
    if (typeof uPlot !== "function") return;
    const xs = chart.points.map(([ms]) => ms / 1000);
    const ys = chart.points.map(([, v]) => v);
    const width = Math.max(200, chart.plotElement.clientWidth || 600);
    if (!chart.plot) {
      const stepped = chart.node.subscribable && !chart.node.sampled;
      const axis = { stroke: chartColor("--muted"), grid: { stroke: chartColor("--line") },
        ticks: { stroke: chartColor("--line") } };
      chart.plot = new uPlot({
        width,
        height: 220,
        // One point (a setting that has not changed) gets a minute either
        // side instead of a range of years.
        scales: { x: { time: true, range: (u, min, max) => chartRange(u.data[0], min, max) } },
        axes: [axis, { ...axis, size: 60 }],
        series: [
          {},
          {
            label: chart.node.path.split("/").slice(1).join("/") + (chart.node.info.unit ? " (" + chart.node.info.unit + ")" : ""),
            stroke: chartColor("--chart"),
            width: 2,
            spanGaps: false,
            points: { show: chart.points.length < 60 },
            paths: stepped && uPlot.paths && uPlot.paths.stepped ? uPlot.paths.stepped({ align: 1 }) : undefined,
          },
        ],
      }, [xs, ys], chart.plotElement);
      chart.resize = new ResizeObserver(() => {
        const w = Math.max(200, chart.plotElement.clientWidth);
        if (chart.plot && Math.abs(w - chart.plot.width) > 2) chart.plot.setSize({ width: w, height: 220 });
      });
      chart.resize.observe(chart.plotElement);
    } else {
      chart.plot.setData([xs, ys]);
    }
  }

  function closeChart(chart) {
    state.charts.delete(chart.node.path);
    if (chart.resize) chart.resize.disconnect();
    if (chart.plot) chart.plot.destroy();
    chart.element.remove();
    const opener = chart.node.row.querySelector(".chart-open");
    if (opener) opener.focus();
  }

  // ---- The event stream (Server-Sent Events read with fetch, so that a
  // reconnection sends Last-Event-ID and resumes without a gap).

  function onStreamEvent(stream, type, id, data) {
    let event;
    try {
      event = JSON.parse(data);
    } catch {
      return;
    }
    if (id) {
      const run = id.slice(0, id.lastIndexOf("-"));
      if (state.run && run !== state.run) {
        newRun(run);
        return;
      }
      stream.lastEventId = id;
    }
    const node = state.nodes.get(event.path);
    if (!node) return;
    if (type === "error" || event.error) {
      setError(node, event.error || { code: -5, message: "" });
      if (event.seq !== undefined) addChartPoint(node.path, Date.parse(event.time), null);
      return;
    }
    setValue(node, event.value);
    if (event.seq !== undefined && node.numeric) addChartPoint(node.path, Date.parse(event.time), event.value);
  }

  async function readStream(stream, body, generation, touch) {
    const reader = body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = "";
    let type = "";
    let id = "";
    let data = [];
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done || generation !== state.generation) return;
        touch();
        buffer += value;
        let end;
        while ((end = buffer.indexOf("\n")) >= 0) {
          let line = buffer.slice(0, end);
          buffer = buffer.slice(end + 1);
          if (line.endsWith("\r")) line = line.slice(0, -1);
          if (line === "") {
            if (data.length) onStreamEvent(stream, type || "message", id, data.join("\n"));
            type = "";
            id = "";
            data = [];
          } else if (!line.startsWith(":")) {
            const colon = line.indexOf(":");
            const field = colon < 0 ? line : line.slice(0, colon);
            const text = colon < 0 ? "" : line.slice(colon + (line[colon + 1] === " " ? 2 : 1));
            if (field === "data") data.push(text);
            else if (field === "event") type = text;
            else if (field === "id") id = text;
          }
        }
        if (buffer.length > maxStreamLine) throw new Error("event line too long");
      }
    } finally {
      reader.cancel().catch(() => {});
    }
  }

  // The evented nodes' streams: as few as the request header's limit
  // allows (one for these daemons), each resuming from its own last event.
  function openStreams(generation) {
    const urls = [];
    let url = "";
    for (const node of state.nodes.values()) {
      if (!node.subscribable) continue;
      const part = "path=" + encodeURIComponent(node.path);
      if (url && url.length + part.length > maxStreamUrl) {
        urls.push(url);
        url = "";
      }
      url += (url ? "&" : "/v1/events?") + part;
    }
    if (url) urls.push(url);
    state.streams = urls.map((streamUrl) => ({ url: streamUrl, connected: false, lastEventId: null,
      controller: null }));
    if (!urls.length) {
      setConnection("connected");
      watchHealth(generation);
    }
    for (const stream of state.streams) runStream(stream, generation);
  }

  // Without a stream, the health answer tells a lost connection (reconnecting
  // until it answers again, as a stream would) and a new run.
  async function watchHealth(generation) {
    let wait = healthPollMs;
    while (generation === state.generation) {
      await delay(wait);
      if (generation !== state.generation) return;
      if (document.hidden) continue;
      try {
        const health = await api("/v1/health", { signal: AbortSignal.timeout(healthPollMs * 2) });
        if (generation !== state.generation) return;
        if (health.run !== state.run) {
          newRun(health.run);
          return;
        }
        if (state.connection !== "connected") setConnection("connected");
        wait = healthPollMs;
      } catch {
        if (generation !== state.generation) return;
        state.reconnected = true;
        if (state.connection !== "reconnecting") setConnection("reconnecting");
        wait = 500;
      }
    }
  }

  function streamsChanged() {
    const all = state.streams.every((stream) => stream.connected);
    if (all) setConnection("connected");
    else if (state.connection === "connected" || state.reconnected) setConnection("reconnecting");
  }

  async function runStream(stream, generation) {
    let backoff = 250;
    while (generation === state.generation) {
      const controller = new AbortController();
      stream.controller = controller;
      let timer = 0;
      const touch = () => {
        clearTimeout(timer);
        timer = setTimeout(() => controller.abort(), streamSilenceMs);
      };
      try {
        const headers = { Accept: "text/event-stream" };
        if (stream.lastEventId) headers["Last-Event-ID"] = stream.lastEventId;
        touch();
        const response = await fetch(stream.url, { headers, cache: "no-store", signal: controller.signal });
        if (!response.ok || !response.body) {
          // Refused (a node gone after an upgrade, a Host the daemon does not
          // serve): said once, tried again as after a drop.
          let error = null;
          try {
            error = (await response.json()).error;
          } catch {
            error = null;
          }
          if (generation === state.generation) {
            notice("The daemon refused the event stream: " +
              (error ? errorText(error) : "HTTP " + response.status), "refused");
          }
          throw new Error("HTTP " + response.status);
        }
        if (generation !== state.generation) return;
        stream.connected = true;
        backoff = 250;
        if ($("#notice").dataset.kind === "refused") $("#notice").hidden = true;
        streamsChanged();
        if (state.reconnected) checkRun(generation);
        await readStream(stream, response.body, generation, touch);
      } catch {
        // Reconnected below.
      } finally {
        clearTimeout(timer);
        controller.abort();
      }
      if (generation !== state.generation) return;
      stream.connected = false;
      state.reconnected = true;
      streamsChanged();
      await delay(backoff);
      backoff = Math.min(backoff * 2, 5000);
    }
  }

  // After a reconnection: the daemon may have started a new run, whose
  // numbers and tree are another's.
  async function checkRun(generation) {
    try {
      const health = await api("/v1/health");
      if (generation === state.generation && health.run !== state.run) newRun(health.run);
    } catch {
      // The stream's own reconnection follows.
    }
  }

  function newRun(run) {
    const previous = state.run;
    notice("The daemon started a new run (" + run + ", was " + previous + ") at " +
      new Date().toLocaleTimeString() + ": the tree was reloaded.", "new-run");
    load();
  }

  // ---- Samples of the readings that have no events, and the other
  // volatile nodes.

  async function pollSeries(generation) {
    while (generation === state.generation) {
      if (!document.hidden && state.connection === "connected") {
        try {
          // A little before the newest sample: a read that began before it
          // may end after this request; points already taken are skipped.
          // By number where the daemon numbers its samples: a clock set
          // back stamps new samples earlier than the ones seen. Else by time,
          // a little before the newest sample: a read that began before it
          // may end after this request; points already taken are skipped.
          const from = state.seriesAfter !== null ? "&after=" + state.seriesAfter
            : state.seriesSince ? "&since=" + Math.max(0, state.seriesSince - 2000) : "";
          const answer = await api("/v1/series?prefix=data/" + from);
          if (generation !== state.generation) return;
          if (answer.interval > 0) state.interval = answer.interval;
          const numbered = typeof answer.next === "number";
          if (numbered) state.seriesAfter = answer.next;
          let newest = null;
          for (const [path, entries] of Object.entries(answer.series || {})) {
            const node = state.nodes.get(path);
            if (!node || node.subscribable || !entries.length) continue;
            node.sampled = true;
            for (const [ms, value] of entries) {
              if (newest === null || ms > newest) newest = ms;
              if (!numbered && node.lastSample !== undefined && ms <= node.lastSample) continue;
              node.lastSample = ms;
              addChartPoint(path, ms, typeof value === "number" ? value : null);
            }
            const [, latest] = entries[entries.length - 1];
            if (latest !== null && typeof latest === "object" && "code" in latest) {
              setError(node, { code: latest.code, message: "the last sample failed" });
            } else {
              setValue(node, latest);
            }
          }
          // The daemon's clock as its newest samples show it (it may have
          // been set back).
          if (newest !== null && (numbered || newest > state.seriesSince)) state.seriesSince = newest;
          for (const chart of state.charts.values()) startLine(chart);
        } catch {
          // Tried again at the next interval.
        }
      }
      await delay(Math.max(1, state.interval) * 1000);
    }
  }

  async function refreshOthers(generation) {
    for (;;) {
      await delay(refreshMs);
      if (generation !== state.generation) return;
      if (document.hidden || state.connection !== "connected") continue;
      const others = [...state.nodes.values()].filter((node) => node.readable && !node.subscribable &&
        !node.sampled && node.info.type !== "const value");
      for (const node of others) {
        try {
          const answer = await api(nodeUrl(node.path));
          if (generation !== state.generation) return;
          if (answer && node.path in answer) setValue(node, answer[node.path]);
        } catch (error) {
          if (generation !== state.generation) return;
          if (error instanceof ApiError) setError(node, error);
        }
      }
    }
  }

  // ---- Loading

  async function load() {
    const generation = ++state.generation;
    for (const stream of state.streams) if (stream.controller) stream.controller.abort();
    delete document.body.dataset.ready;
    state.listed = false;
    state.streams = [];
    state.reconnected = false;
    state.seriesSince = 0;
    state.seriesAfter = null;
    let backoff = 500;
    let health, infos;
    for (;;) {
      try {
        health = await api("/v1/health");
        infos = await api("/v1/info/");
        break;
      } catch {
        if (generation !== state.generation) return;
        setConnection(state.run ? "reconnecting" : "connecting");
        await delay(backoff);
        backoff = Math.min(backoff * 2, 5000);
      }
    }
    if (generation !== state.generation) return;
    state.run = health.run;
    state.handler = health.handler || "";
    document.body.dataset.run = health.run;
    document.body.dataset.handler = state.handler;
    $("#handler").textContent = state.handler + " console";
    $("#version").textContent = [health.version && "version " + health.version, location.host].filter(Boolean).join(" · ");
    buildTree(infos);
    // Charts open before a new run show the new run's series.
    for (const chart of [...state.charts.values()]) {
      const node = state.nodes.get(chart.node.path);
      closeChart(chart);
      if (node) openChart(node);
    }
    openStreams(generation);
    try {
      const listing = await api("/v1/nodes/");
      if (generation !== state.generation) return;
      // Evented nodes take their values from the stream, which is newer.
      for (const [path, value] of Object.entries(listing.values || {})) {
        const node = state.nodes.get(path);
        if (node && !(node.subscribable && node.value !== undefined)) setValue(node, value);
      }
      for (const [path, error] of Object.entries(listing.errors || {})) {
        const node = state.nodes.get(path);
        if (node && !(node.subscribable && node.value !== undefined)) setError(node, error);
      }
    } catch (error) {
      if (generation !== state.generation) return;
      for (const node of state.nodes.values()) {
        if (node.readable && node.value === undefined && !node.error) setError(node, error);
      }
    }
    // A node the listing leaves out (one that cannot be read after all)
    // keeps an empty value.
    for (const node of state.nodes.values()) {
      if (node.readable && node.value === undefined && !node.error) node.unlisted = true;
    }
    state.listed = true;
    schedule();
    pollSeries(generation);
    refreshOthers(generation);
  }

  function start() {
    $("#filter").addEventListener("input", applyFilter);
    document.addEventListener("visibilitychange", () => {
      if (state.frame && !document.hidden) {
        clearTimeout(state.frame);
        state.frame = 0;
        schedule();
      }
    });
    // A page the browser keeps for going back (the back/forward cache)
    // would keep its event streams open, and a browser opens only six
    // connections to one daemon: the streams end when the page is left,
    // and a page that comes back loads afresh.
    window.addEventListener("pagehide", () => {
      state.generation++;
      for (const stream of state.streams) if (stream.controller) stream.controller.abort();
    });
    window.addEventListener("pageshow", (event) => {
      if (event.persisted) load();
    });
    load();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
