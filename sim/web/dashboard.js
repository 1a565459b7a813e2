// The virtual lane's dashboard: renders what the runner sends over /events and posts
// the controls to /api/<control>. Every text from the lane goes in as text, never as
// markup.
"use strict";

const state = {};
const $ = (id) => document.getElementById(id);
// The SVG namespace, as the HTML parser gives it to an <svg> element of the page.
const SVG_NS = document.getElementById("lane").namespaceURI;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function rupiah(n) {
  return "Rp " + String(Math.trunc(Number(n) || 0)).replace(/\B(?=(\d{3})+(?!\d))/g, ".");
}

// --- talking to the runner

function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.classList.add("show");
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => t.classList.remove("show"), 4000);
}

async function act(name, args = {}) {
  try {
    const r = await fetch("/api/" + name, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    if (!r.ok) toast((await r.json().catch(() => ({}))).error || `${name}: ${r.status}`);
  } catch (e) {
    toast(`${name}: the runner does not answer`);
  }
}

function setLive(live) {
  const c = $("conn");
  c.textContent = live ? "live" : "reconnecting";
  c.className = "chip " + (live ? "ok" : "bad");
  document.body.dataset.live = live ? "1" : "0";
}

function connect() {
  const source = new EventSource("/events");
  source.addEventListener("snapshot", (e) => {
    const s = JSON.parse(e.data);
    for (const k of Object.keys(state)) delete state[k];
    Object.assign(state, s);
    $("timeline").replaceChildren();
    (s.timeline || []).forEach(addEntry);
    $("scene").replaceChildren();
    (s.scene || []).forEach(addScene);
    Object.keys(renderers).forEach(render);
    setLive(true);
  });
  source.addEventListener("state", (e) => {
    const d = JSON.parse(e.data);
    for (const [k, v] of Object.entries(d)) {
      state[k] = v;
      render(k);
    }
  });
  source.addEventListener("timeline", (e) => addEntry(JSON.parse(e.data)));
  source.addEventListener("scene", (e) => addScene(JSON.parse(e.data)));
  source.onerror = () => {
    setLive(false);
    // A refused stream is not retried by the browser: start over after a while.
    if (source.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  };
}

// --- rendering, one function per section

const renderers = { lane: renderLane, field: renderField, screen: renderScreen, ticket: renderTicket,
  card: renderCard, devices: renderDevices, process: renderProcess };
function render(section) {
  if (renderers[section]) renderers[section](state[section]);
}

function renderLane(lane) {
  if (!lane) return;
  $("lane-title").textContent = `${lane.type} lane ${lane.gate_id}`;
  $("exit-panel").classList.toggle("entry-lane", lane.type !== "exit");
}

// Where the vehicle stands (the left edge of its body) for the loops it covers.
function vehicleX(f) {
  if (f.loop1 && f.loop2) return 290;
  if (f.loop1) return 140;
  if (f.loop2) return 430;
  return null;
}

let lastVehicleX = null;
function placeVehicle(f) {
  const v = $("vehicle");
  const x = vehicleX(f);
  if (x === lastVehicleX) return;
  if (x === null) {
    // Off the loops: it drove on (from loop 2) or backed away (from loop 1).
    const away = lastVehicleX !== null && lastVehicleX >= 290 ? 830 : -200;
    v.setAttribute("transform", `translate(${away} 0)`);
    v.classList.add("gone");
  } else {
    if (lastVehicleX === null) {
      // Comes into view from the side it drives in from, without sliding across.
      v.style.transition = "none";
      v.setAttribute("transform", `translate(${x >= 290 && !f.loop1 ? 830 : -200} 0)`);
      v.getBoundingClientRect();
      v.style.transition = "";
    }
    v.classList.remove("gone");
    v.setAttribute("transform", `translate(${x} 0)`);
  }
  v.dataset.on = x === null ? "" : f.loop1 && f.loop2 ? "loop1 loop2" : f.loop1 ? "loop1" : "loop2";
  lastVehicleX = x;
}

function renderField(f) {
  if (!f) return;
  $("loop1").classList.toggle("on", f.loop1);
  $("loop2").classList.toggle("on", f.loop2);
  placeVehicle(f);
  const arm = $("barrier-arm");
  arm.setAttribute("transform", `rotate(${-f.angle} 363 150)`);
  arm.dataset.angle = f.angle;
  $("limit-up").classList.toggle("on", f.limit_up);
  $("limit-down").classList.toggle("on", f.limit_down);
  const lamp = $("lamp");
  lamp.classList.toggle("green", f.lamp === "green");
  lamp.classList.toggle("red", f.lamp !== "green");
  lamp.dataset.colour = f.lamp;
  $("btn-ticket-lamp").classList.toggle("on", f.ticket);
  $("btn-help-lamp").classList.toggle("on", f.help);
  let what = f.limit_up ? "barrier up" : f.limit_down ? "barrier down" : `barrier at ${Math.round(f.angle)}°`;
  if (f.direction > 0) what += ", rising";
  if (f.direction < 0) what += ", lowering";
  if (f.stuck) what += " (jammed)";
  $("barrier-text").textContent = what;
  const names = ["R1 open", "R2 close", "R3 spare", "R4 lamp", "R5 spare"];
  const relays = $("relays");
  relays.replaceChildren(...names.map((n, i) => {
    let label = n;
    if (i < 2) label += ` · pulses: ${f.pulses[i]}`;
    const r = el("span", "relay" + (f.relays[i] ? " on" : ""), label);
    r.id = `relay${i + 1}`;
    return r;
  }));
}

const SCREEN_TITLES = { standby: "Standby", wait: "Mohon tunggu", payment: "Pembayaran", gate_in: "Gate In",
  gate_out: "Gate Out", alert: "Alert" };
const SCREEN_ROWS = [["license_plate", "Plat nomor"], ["member_name", "Member"], ["time_in", "Waktu masuk"],
  ["time_out", "Waktu keluar"], ["duration", "Durasi"], ["price", "Tarif"], ["fine", "Denda"],
  ["total_price", "Total"], ["prepaid_balance", "Saldo"], ["qris_message", "QRIS"]];

// A small glyph for the alert icon's kind.
function iconGlyph(name) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 40 40");
  const shape = document.createElementNS(SVG_NS, "path");
  let colour = "#d68910";
  let d = "M20 3 L38 36 H2 Z M18 14 h4 v12 h-4z M18 29 h4 v4 h-4z";
  if (/Berhasil|Selamat/.test(name)) {
    colour = "#2e8b47";
    d = "M20 2a18 18 0 1 0 .1 0Z M11 20 l6 6 l12 -13 l3 3 l-15 16 l-9 -9z";
  } else if (/QRIS|Kartu|Saldo|Tiket|Scan/.test(name)) {
    colour = "#1f618d";
    d = "M3 9 h34 v22 h-34z M3 14 h34 v4 h-34z M8 24 h10 v3 h-10z";
  } else if (/Gagal|Tidak|Alert|Terkunci|Penuh|Berakhir/.test(name)) {
    colour = "#c0392b";
  }
  shape.setAttribute("d", d);
  shape.setAttribute("fill", colour);
  shape.setAttribute("fill-rule", "evenodd");
  svg.appendChild(shape);
  return svg;
}

function renderScreen(s) {
  const box = $("screen");
  const body = (s && s.body) || {};
  const text = (k) => (typeof body[k] === "string" ? body[k] : body[k] === undefined || body[k] === null ? "" : String(body[k]));
  box.classList.toggle("dark", text("mode") === "dark");
  box.dataset.kind = s ? s.kind : "";
  $("screen-kind").textContent = s ? `${s.kind}${text("mode") ? ", " + text("mode") + " mode" : ""} · ${s.t}` : "";
  $("screen-title").textContent = s ? SCREEN_TITLES[s.kind] || s.kind : "";
  $("screen-code").textContent = text("custom_code");
  $("screen-message").textContent = s ? text("message") || (s.raw ? "(not JSON) " + s.raw : "") : "(no screen yet)";
  const icon = $("screen-icon");
  icon.replaceChildren();
  if (s && s.icon) {
    icon.appendChild(iconGlyph(s.icon));
    icon.appendChild(el("div", "", s.icon));
  }
  const rows = $("screen-rows");
  rows.replaceChildren();
  for (const [k, label] of SCREEN_ROWS) {
    if (!(k in body)) continue;
    const tr = el("tr");
    tr.appendChild(el("td", "", label));
    tr.appendChild(el("td", "", text(k)));
    rows.appendChild(tr);
  }
  const qris = $("screen-qris");
  qris.replaceChildren();
  if (text("qris")) {
    try {
      qris.appendChild(QR.svg(text("qris"), "M"));
    } catch (e) {
      qris.textContent = "(QRIS code too long to draw)";
    }
  }
}

function renderTicket(t) {
  const paper = $("ticket");
  paper.replaceChildren();
  $("ticket-number").textContent = t ? `job ${t.number} · ${t.t}` : "";
  paper.classList.toggle("empty", !t);
  if (!t) {
    paper.textContent = "(nothing printed yet)";
    return;
  }
  const qr = () => {
    try {
      return QR.svg(t.qr, t.qr_level);
    } catch (e) {
      return el("div", "error", "(QR too long to draw)");
    }
  };
  t.lines.forEach((l, i) => {
    if (t.qr && i === t.qr_line) paper.appendChild(qr());
    paper.appendChild(el("div", `line ${l.align}${l.bold ? " bold" : ""}`, l.text));
  });
  if (t.qr && t.qr_line >= t.lines.length) paper.appendChild(qr());
  if (t.cut) paper.appendChild(el("div", "cut", "cut"));
  if (t.error) paper.appendChild(el("div", "error", "malformed job: " + t.error));
}

function renderCard(c) {
  const box = $("card");
  box.replaceChildren();
  document.querySelectorAll('[data-act^="card/"], [data-act="qris/paid"], [data-plug="reader"]').forEach((b) => { b.disabled = !c; });
  if (!c) {
    box.textContent = "(no card reader on this lane)";
    return;
  }
  box.appendChild(el("div", "", c.plugged ? (c.present ? "card on the reader" : "no card on the reader") : "reader unplugged"));
  if (c.number) {
    box.appendChild(el("div", "", `card ${c.number}`));
    const b = el("div", "balance", `${rupiah(c.balance_before)} → ${rupiah(c.balance)}`);
    b.id = "card-balances";
    box.appendChild(b);
    box.appendChild(el("div", "note", `before the tap → now; ${c.charges} charge(s)`));
  }
}

function chip(name, ok, detail, warn) {
  const c = el("span", "chip " + (ok === null ? "off" : warn ? "warn" : ok ? "ok" : "bad"), name + (detail ? ": " + detail : ""));
  c.dataset.device = name;
  return c;
}

function renderDevices(d) {
  if (!d) return;
  const seen = d.controller || {};
  const view = (key) => (key in seen ? (seen[key] ? "controller sees it" : "controller misses it") : "");
  const plugged = (dev, key) => (dev ? (dev.plugged ? "plugged" : "unplugged") + (view(key) ? ", " + view(key) : "") : "not on this lane");
  const cloudText = d.cloud.mode === "down" || !d.cloud.up ? "down" : d.cloud.mode === "slow" ? `slow (${d.cloud.delay_ms / 1000} s)` : "reachable";
  $("health").replaceChildren(
    chip("display", d.display.up, d.display.up ? "up" : "down"),
    chip("printer", d.printer.plugged, plugged(d.printer, "printer")),
    chip("scanner", d.scanner ? d.scanner.plugged : null, plugged(d.scanner, "qr_reader")),
    chip("reader", d.reader ? d.reader.plugged : null, plugged(d.reader, "payment_reader")),
    chip("bridge", d.bridge.up, `${d.bridge.posts} posts`),
    chip("cloud", d.cloud.up && d.cloud.mode !== "down", cloudText + (view("network") ? ", network: " + (seen.network ? "yes" : "no") : ""), d.cloud.mode === "slow"),
  );
  const notes = [];
  if (d.cloud.last) notes.push("last cloud answer: " + d.cloud.last);
  if (d.display.last) notes.push("last " + d.display.last);
  const outcomes = Object.entries(d.cloud.outcomes || {}).map(([op, code]) => `${op} ${code}`).join(", ");
  $("cloud-state").textContent = `mode ${d.cloud.mode}; outcome codes: ${outcomes}`;
  $("process").textContent = notes.join(" · ");
  for (const [dev, info] of [["printer", d.printer], ["scanner", d.scanner], ["reader", d.reader]]) {
    const b = document.querySelector(`[data-plug="${dev}"]`);
    if (!b) continue;
    b.disabled = !info;
    b.dataset.plugged = info && info.plugged ? "1" : "0";
    b.textContent = info && !info.plugged ? `plug ${dev} in` : `unplug ${dev}`;
  }
  $("scan").disabled = !d.scanner;
}

function renderProcess(p) {
  const c = $("controller");
  c.className = "chip " + (!p ? "off" : p.running ? "ok" : "bad");
  c.textContent = !p ? "controller: not started" : p.running ? `controller: running since ${p.t}` : `controller: exited with status ${p.status} at ${p.t}`;
}

function addScene(line) {
  const li = el("li");
  li.appendChild(el("span", "t", line.t));
  li.appendChild(document.createTextNode(line.text));
  const list = $("scene");
  list.insertBefore(li, list.firstChild);
  while (list.children.length > 100) list.lastChild.remove();
}

function addEntry(e) {
  const d = el("details", "entry " + e.kind);
  d.dataset.path = e.path;
  const s = el("summary");
  s.appendChild(el("span", "t", e.t));
  s.appendChild(document.createTextNode(`${e.method} ${e.label}`));
  const answer = e.status === 0 ? "no answer" : `${e.status}${e.code !== undefined ? " · code " + e.code : ""} · ${e.ms} ms`;
  s.appendChild(el("span", "status", "→ " + answer));
  d.appendChild(s);
  if (e.fields && e.fields.length) {
    const table = el("table");
    for (const [k, v] of e.fields) {
      const tr = el("tr");
      tr.appendChild(el("td", "", k));
      tr.appendChild(el("td", "", v));
      table.appendChild(tr);
    }
    d.appendChild(table);
  }
  d.appendChild(el("div", "note", `${e.method} ${e.path}${e.query ? "?" + e.query : ""}`));
  if (e.body) d.appendChild(el("pre", "", e.body));
  if (e.reply) d.appendChild(el("pre", "", e.reply));
  const list = $("timeline");
  list.insertBefore(d, list.firstChild);
  while (list.children.length > 300) list.lastChild.remove();
}

// --- controls

function wire() {
  document.querySelectorAll("[data-act]").forEach((b) => {
    b.addEventListener("click", () => {
      const name = b.dataset.act;
      if (name === "card/tap") act(name, { balance: Number($("card-balance").value) });
      else act(name);
    });
  });
  document.querySelectorAll("[data-plug]").forEach((b) => {
    b.addEventListener("click", () => act(`${b.dataset.plug}/plug`, { plugged: b.dataset.plugged !== "1" }));
  });
  document.querySelectorAll("[data-cloud]").forEach((b) => {
    b.addEventListener("click", () => act("cloud/mode", { mode: b.dataset.cloud, delay_ms: Math.round(Number($("cloud-delay").value) * 1000) }));
  });
  $("outcome").addEventListener("click", () => act("cloud/outcome", { op: $("outcome-op").value, code: Number($("outcome-code").value) }));
  $("scan").addEventListener("click", () => {
    const code = $("scan-code").value.trim();
    act("scan", code ? { code } : {});
  });
}

wire();
connect();
