// The collector's page: the lines, the stations, the transfers under way,
// the files received and the events, kept live by the event stream. The
// access token (when the collector has one) stays in this tab's
// sessionStorage and goes in the Authorization header only.
"use strict";

const state = { lines: new Map(), stations: new Map(), files: [], events: [], lastEventId: 0, limit: 16 << 20 };
const $ = (sel) => document.querySelector(sel);
const TOKEN_KEY = "tarvik-collector-token";

function token() { return sessionStorage.getItem(TOKEN_KEY) || ""; }
function headers(extra) {
  const h = Object.assign({}, extra || {});
  if (token()) h.Authorization = "Bearer " + token();
  return h;
}

let asking = null;
function askToken() {
  if (asking) return asking;
  const dialog = $("#token-dialog");
  asking = new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      const value = $("#token-input").value.trim();
      if (value) sessionStorage.setItem(TOKEN_KEY, value);
      $("#token-button").hidden = false;
      asking = null;
      resolve();
    }, { once: true });
    dialog.showModal();
  });
  return asking;
}

async function api(path, options) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const opts = Object.assign({}, options || {});
    opts.headers = headers(opts.headers);
    const res = await fetch(path, opts);
    if (res.status === 401) { await askToken(); continue; }
    return res;
  }
  throw new Error("the token was refused");
}
async function getJSON(path) {
  const res = await api(path);
  if (!res.ok) throw new Error((await res.json().catch(() => ({}))).error || res.statusText);
  return res.json();
}

// ---- formatting ---------------------------------------------------------
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) e.append(c instanceof Node ? c : String(c));
  return e;
}
function bytes(n) {
  if (n === null || n === undefined) return "–";
  if (n < 1024) return n + " B";
  const units = ["KiB", "MiB", "GiB"];
  let v = n / 1024, i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return (v < 10 ? v.toFixed(1) : Math.round(v)) + " " + units[i];
}
function ago(iso) {
  if (!iso) return "never";
  const s = Math.max(0, (Date.now() - Date.parse(iso)) / 1000);
  if (s < 5) return "just now";
  if (s < 60) return Math.floor(s) + " s ago";
  if (s < 3600) return Math.floor(s / 60) + " min ago";
  if (s < 86400) return Math.floor(s / 3600) + " h ago";
  return new Date(iso).toLocaleDateString();
}
function clock(iso) {
  return new Date(iso).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
}
function when(iso) {
  const d = new Date(iso);
  const today = new Date().toDateString() === d.toDateString();
  return today ? clock(iso) : d.toLocaleDateString() + " " + clock(iso);
}
function dash(v) { return v === null || v === undefined ? "–" : v; }

// ---- lines --------------------------------------------------------------
function renderLines() {
  const box = $("#lines");
  box.replaceChildren(...[...state.lines.values()].map((l) => {
    const paused = l.status === "paused";
    const retry = l.status === "down" && l.retry_at ? " · next try " + clock(l.retry_at) : "";
    return el("div", { class: "card", "data-line": l.name },
      el("div", { class: "top" }, el("span", { class: "name" }, l.name), el("span", { class: "badge " + l.status }, l.status)),
      el("div", { class: "device" }, l.device),
      el("div", { class: "stats" },
        el("span", {}, el("b", {}, (l.stations_online ?? 0) + "/" + (l.stations ?? 0)), " online"),
        el("span", {}, el("b", {}, l.files_received ?? 0), " in"),
        el("span", {}, el("b", {}, l.files_sent ?? 0), " out"),
        l.last_cycle_ms ? el("span", {}, "round ", el("b", {}, (l.last_cycle_ms / 1000).toFixed(1) + " s")) : null),
      l.last_error && l.status !== "up" ? el("div", { class: "error" }, l.last_error + retry) : null,
      el("div", { class: "actions" },
        el("button", { class: "ghost small", type: "button", "data-action": paused ? "resume" : "pause",
          onclick: () => lineAction(l.name, paused ? "resume" : "pause") }, paused ? "Resume" : "Pause")));
  }));
}
async function lineAction(name, action) {
  const res = await api(`/api/lines/${encodeURIComponent(name)}/${action}`, { method: "POST" });
  if (!res.ok) alert((await res.json()).error);
}
function countOnline() {
  for (const l of state.lines.values()) {
    const mine = [...state.stations.values()].filter((s) => s.line === l.name);
    l.stations = mine.length;
    l.stations_online = mine.filter((s) => s.online).length;
  }
}

// ---- stations -----------------------------------------------------------
function stationState(s) {
  if (s.online === true) return ["online", "online"];
  if (s.online === false) return ["offline", "offline"];
  return ["unknown", "waiting"];
}
function stationRow(s) {
  const [cls, text] = stationState(s);
  return el("tr", { "data-station": s.id },
    el("td", { class: "cell-id", "data-label": "Station" }, el("span", { class: "id" }, s.id), s.label ? el("span", { class: "label" }, s.label) : null),
    el("td", { "data-label": "Line" }, s.line),
    el("td", { class: "state", "data-label": "State" }, el("span", { class: "badge " + cls }, text)),
    el("td", { "data-label": "Last seen", class: "seen", "data-at": s.last_seen || "" }, ago(s.last_seen)),
    el("td", { class: "num", "data-label": "Status" }, dash(s.status)),
    el("td", { class: "num", "data-label": "Kind" }, dash(s.kind)),
    el("td", { class: "num", "data-label": "Files waiting" }, dash(s.files_waiting)),
    el("td", { class: "num", "data-label": "Queued" }, s.outbox_files ? s.outbox_files + " (" + bytes(s.outbox_bytes) + ")" : "0"),
    el("td", { class: "err", "data-label": "Last error" }, s.last_error || ""),
    el("td", { class: "actions" },
      el("button", { class: "danger small", type: "button", disabled: s.online !== true,
        title: "Tell the station to disconnect", onclick: () => disconnect(s.id) }, "Disconnect")));
}
function renderStations() {
  const body = $("#stations tbody");
  const list = [...state.stations.values()];
  body.replaceChildren(...(list.length ? list.map(stationRow) : [el("tr", { class: "empty" }, el("td", { colspan: 10 }, "no stations"))]));
  const online = list.filter((s) => s.online).length;
  $("#station-summary").textContent = `${online} of ${list.length} online`;
  renderTransfers();
  countOnline();
  renderLines();
  fillStationSelects();
}
function updateStation(s) {
  state.stations.set(s.id, s);
  const row = document.querySelector(`#stations tr[data-station="${CSS.escape(s.id)}"]`);
  if (row) row.replaceWith(stationRow(s)); else renderStations();
  const online = [...state.stations.values()].filter((x) => x.online).length;
  $("#station-summary").textContent = `${online} of ${state.stations.size} online`;
  countOnline();
  renderLines();
  renderTransfers();
}
async function disconnect(id) {
  if (!confirm(`Tell ${id} to disconnect?`)) return;
  const res = await api(`/api/stations/${encodeURIComponent(id)}/disconnect`, { method: "POST" });
  if (!res.ok) alert((await res.json()).error);
}
function fillStationSelects() {
  const ids = [...state.stations.keys()];
  for (const sel of [$("#upload-station"), $("#files-station")]) {
    const keep = sel.value;
    const first = sel.id === "files-station" ? [el("option", { value: "" }, "all")] : [];
    const key = ids.join(",");
    if (sel.dataset.key === key) continue;
    sel.dataset.key = key;
    sel.replaceChildren(...first, ...ids.map((id) => el("option", { value: id }, id + (state.stations.get(id).label ? " – " + state.stations.get(id).label : ""))));
    if (keep && ids.includes(keep)) sel.value = keep;
  }
}

// ---- transfers ----------------------------------------------------------
function renderTransfers() {
  const active = [...state.stations.values()].filter((s) => s.transfer);
  $("#transfers-section").hidden = active.length === 0;
  const box = $("#transfers");
  box.replaceChildren(...active.map((s) => {
    const t = s.transfer;
    const total = t.total || 0;
    const value = total ? Math.min(t.done, total) : 0;
    const pct = total ? Math.floor((100 * value) / total) : 0;
    const dir = t.direction === "send" ? "to" : "from";
    return el("div", { class: "panel transfer", "data-station": s.id },
      el("div", { class: "what" },
        el("span", {}, t.direction === "send" ? "Sending " : "Receiving ", el("b", {}, t.file || "…"), ` ${dir} `, el("b", {}, s.id)),
        el("span", { class: "muted" }, `file ${Math.min(t.files_done + 1, t.files_total)} of ${t.files_total}`)),
      el("progress", { max: total || 1, value: value, "aria-label": `transfer ${dir} ${s.id}` }),
      el("div", { class: "nums" }, el("span", {}, bytes(t.done) + (total ? " of " + bytes(total) : "")), el("span", {}, total ? pct + " %" : "")));
  }));
}

// ---- files ----------------------------------------------------------------
function fileRow(f) {
  return el("tr", { "data-file": f.id },
    el("td", { "data-label": "Received" }, when(f.received_at)),
    el("td", { "data-label": "Station" }, f.station),
    el("td", { "data-label": "File", class: "id cell-id" }, f.name),
    el("td", { class: "num", "data-label": "Size" }, bytes(f.size)),
    el("td", { class: "hash", "data-label": "SHA-256", title: f.sha256 }, f.sha256.slice(0, 12) + "…"),
    el("td", { class: "actions" }, el("a", { href: f.url, class: "download", download: f.name, onclick: (e) => download(e, f) }, "Download")));
}
function renderFiles() {
  const body = $("#files tbody");
  const filter = $("#files-station").value;
  const list = state.files.filter((f) => !filter || f.station === filter).slice(0, 50);
  body.replaceChildren(...(list.length ? list.map(fileRow) : [el("tr", { class: "empty" }, el("td", { colspan: 6 }, "no files yet"))]));
}
async function loadFiles() {
  const station = $("#files-station").value;
  state.files = await getJSON("/api/files?limit=50" + (station ? "&station=" + encodeURIComponent(station) : ""));
  renderFiles();
}
// With a token the download goes through fetch, so the token stays in a header.
async function download(event, f) {
  if (!token()) return;
  event.preventDefault();
  const res = await api(f.url);
  if (!res.ok) { alert((await res.json()).error); return; }
  const url = URL.createObjectURL(await res.blob());
  const a = el("a", { href: url, download: f.name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// ---- events -----------------------------------------------------------------
function eventItem(e) {
  return el("li", { class: "k-" + e.kind, "data-event": e.id }, el("time", { datetime: e.at, title: e.at }, clock(e.at)), el("span", { class: "msg" }, e.message));
}
function addEvent(e) {
  if (e.id <= state.lastEventId) return;
  state.lastEventId = e.id;
  const list = $("#events");
  list.prepend(eventItem(e));
  while (list.children.length > 200) list.lastChild.remove();
  if (e.kind === "file_received") {
    state.files.unshift(e.data.url ? e.data : Object.assign({ url: "/api/files/" + e.data.id }, e.data));
    renderFiles();
  }
}

// ---- upload -------------------------------------------------------------------
async function upload(event) {
  event.preventDefault();
  const station = $("#upload-station").value;
  const files = $("#upload-files").files;
  const result = $("#upload-result");
  result.className = "result";
  result.textContent = "";
  let total = 0;
  for (const f of files) total += f.size;
  if (total > state.limit) {
    result.className = "result bad";
    result.textContent = `${bytes(total)} is more than the upload limit (${bytes(state.limit)})`;
    return;
  }
  const body = new FormData();
  for (const f of files) body.append("file", f, f.name);
  const button = $("#upload button");
  button.disabled = true;
  try {
    const res = await api(`/api/stations/${encodeURIComponent(station)}/outbox`, { method: "POST", body });
    const answer = await res.json().catch(() => ({}));
    if (res.ok) {
      result.className = "result ok";
      result.textContent = "Queued for " + station + ": " + answer.queued.map((q) => q.name).join(", ");
      $("#upload").reset();
      $("#upload-station").value = station;
    } else {
      result.className = "result bad";
      result.textContent = answer.error || res.statusText;
    }
  } catch (e) {
    result.className = "result bad";
    result.textContent = String(e.message || e);
  } finally {
    button.disabled = false;
  }
}

// ---- the live stream (fetch, so the token can go in a header) -----------------
function setLive(on, text) {
  $("#live-dot").className = "dot " + (on ? "on" : "off");
  $("#live-text").textContent = text;
}
function handle(type, data) {
  if (type === "event") addEvent(data);
  else if (type === "station") updateStation(data);
  else if (type === "line") {
    const old = state.lines.get(data.name) || {};
    state.lines.set(data.name, Object.assign(old, data));
    countOnline();
    renderLines();
  } else if (type === "progress") {
    const s = state.stations.get(data.station);
    if (s) { s.transfer = data.transfer; renderTransfers(); }
  }
}
async function stream() {
  let delay = 1000;
  for (;;) {
    try {
      const h = headers({ Accept: "text/event-stream" });
      if (state.lastEventId) h["Last-Event-ID"] = String(state.lastEventId);
      const res = await fetch("/api/events/stream", { headers: h, cache: "no-store" });
      if (res.status === 401) { await askToken(); continue; }
      if (!res.ok || !res.body) throw new Error(res.statusText);
      setLive(true, "live");
      delay = 1000;
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let at;
        while ((at = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, at);
          buffer = buffer.slice(at + 2);
          let type = "message", data = "";
          for (const line of block.split("\n")) {
            if (line.startsWith("event: ")) type = line.slice(7);
            else if (line.startsWith("data: ")) data += line.slice(6);
          }
          if (data) { try { handle(type, JSON.parse(data)); } catch (e) { console.error(e); } }
        }
      }
    } catch (e) {
      console.warn("event stream:", e);
    }
    setLive(false, "reconnecting");
    await new Promise((r) => setTimeout(r, delay));
    delay = Math.min(delay * 2, 15000);
    refreshAll().catch(() => {});
  }
}

async function refreshAll() {
  const [lines, stations, events] = await Promise.all([getJSON("/api/lines"), getJSON("/api/stations"), getJSON("/api/events?limit=100")]);
  state.lines = new Map(lines.map((l) => [l.name, l]));
  state.stations = new Map(stations.map((s) => [s.id, s]));
  renderStations();
  const list = $("#events");
  list.replaceChildren(...events.slice().reverse().map(eventItem));
  if (events.length) state.lastEventId = Math.max(state.lastEventId, events[events.length - 1].id);
  await loadFiles();
}

async function start() {
  $("#upload").addEventListener("submit", upload);
  $("#files-station").addEventListener("change", () => loadFiles().catch(console.error));
  $("#token-button").addEventListener("click", () => { sessionStorage.removeItem(TOKEN_KEY); askToken().then(refreshAll); });
  $("#token-button").hidden = !token();
  try {
    const info = await getJSON("/api/info");
    $("#version").textContent = info.version;
    state.limit = info.upload_limit;
    $("#upload-limit").textContent = bytes(info.upload_limit);
    await refreshAll();
  } catch (e) {
    setLive(false, String(e.message || e));
  }
  // Answers to polls change only "last seen": fetched every few seconds
  // rather than streamed for every poll.
  setInterval(() => {
    getJSON("/api/stations").then((list) => list.forEach(updateStation)).catch(() => {});
  }, 5000);
  stream();
}
document.addEventListener("DOMContentLoaded", start);
