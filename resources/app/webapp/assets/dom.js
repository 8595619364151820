// Small DOM helpers. Everything inserted into the page goes through textContent or attributes,
// never through HTML parsing, so a recording's texts cannot become markup.

const SVG = "http://www.w3.org/2000/svg";

// h("button", {class: "btn", onclick: fn, attrs: {"aria-label": "x"}}, "text", child, …)
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  apply(el, props || {});
  append(el, children);
  return el;
}

function apply(el, props) {
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") el.className = value;
    else if (key === "text") el.textContent = String(value);
    else if (key === "attrs") {
      for (const [name, v] of Object.entries(value)) {
        if (v !== undefined && v !== null && v !== false) el.setAttribute(name, v === true ? "" : String(v));
      }
    } else if (key === "dataset") Object.assign(el.dataset, value);
    else if (key.startsWith("on") && typeof value === "function") el.addEventListener(key.slice(2), value);
    else if (key in el) el[key] = value;
    else el.setAttribute(key, String(value));
  }
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function replace(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// Line icons on a 20×20 grid, drawn with the mark's stroke width.
const ICONS = {
  home: ["M3.5 9.2 10 4l6.5 5.2", "M5.5 8v7.5h9V8", "M8.5 15.5v-4h3v4"],
  recordings: ["M3.5 5.5h13v9h-13z", "M8.5 8v4l3.5-2z"],
  review: ["M4 5.5h12", "M4 10h12", "M4 14.5h7", "M14 13l1.5 1.5 2.5-3"],
  settings: ["M10 7.2a2.8 2.8 0 1 0 0 5.6a2.8 2.8 0 1 0 0-5.6z",
    "M10 2.8v2M10 15.2v2M2.8 10h2M15.2 10h2M4.9 4.9l1.4 1.4M13.7 13.7l1.4 1.4M4.9 15.1l1.4-1.4M13.7 6.3l1.4-1.4"],
  record: ["M10 4.5a5.5 5.5 0 1 0 0 11a5.5 5.5 0 1 0 0-11z"],
  stop: ["M6 6h8v8H6z"],
  mic: ["M10 3.5a2.2 2.2 0 0 0-2.2 2.2v4a2.2 2.2 0 0 0 4.4 0v-4A2.2 2.2 0 0 0 10 3.5z",
    "M5.5 9.5a4.5 4.5 0 0 0 9 0", "M10 14v2.5"],
  folder: ["M3 6V5h5l1.5 1.5H17v8.5H3z"],
  trash: ["M4.5 6h11", "M8 6V4.5h4V6", "M6 6l.7 9.5h6.6L14 6"],
  check: ["M5 10.5l3 3 7-7"],
  alert: ["M10 3.5 17 16H3z", "M10 8.5v3.5", "M10 14v.1"],
  info: ["M10 3.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z", "M10 9v4.5", "M10 6.5v.1"],
  click: ["M7 3.5v3M3.5 7h3M4.8 4.8l1.7 1.7", "M9 9l7.5 2.6-3.2 1.2-1.2 3.2z"],
  type: ["M3 6h14v8H3z", "M6 9h.1M9 9h.1M12 9h.1M14.2 9h.1M6.5 11.5h7"],
  window: ["M3 4.5h14v11H3z", "M3 7.5h14"],
  say: ["M4 5h12v7.5H9l-3.5 3v-3H4z"],
  copy: ["M7 7h9v9H7z", "M4 13V4h9"],
  close: ["M5.5 5.5l9 9M14.5 5.5l-9 9"],
  back: ["M11.5 5 6.5 10l5 5"],
  chevron: ["M8 5l5 5-5 5"],
  refresh: ["M15.5 7A6 6 0 1 0 16 12", "M16 3.5V7h-3.5"],
};

export function icon(name, size = 18) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 20 20");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  svg.setAttribute("class", `icon icon-${name}`);
  for (const d of ICONS[name] || []) {
    const path = document.createElementNS(SVG, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}

const bytesFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 });

export function formatBytes(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return "—";
  if (n < 1000) return `${n} bytes`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = n / 1000;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${bytesFormat.format(value)} ${units[unit]}`;
}

const relative = new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });
const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

// Seconds since 1970 → "5 minutes ago", "yesterday", or a local date for older ones.
export function formatRelative(seconds, now = Date.now()) {
  const t = Number(seconds) * 1000;
  if (!Number.isFinite(t) || t <= 0) return "unknown date";
  const diff = (t - now) / 1000;
  const abs = Math.abs(diff);
  if (abs < 45) return "just now";
  if (abs < 45 * 60) return relative.format(Math.round(diff / 60), "minute");
  if (abs < 22 * 3600) return relative.format(Math.round(diff / 3600), "hour");
  if (abs < 6 * 86400) return relative.format(Math.round(diff / 86400), "day");
  return dateTime.format(new Date(t));
}

export function formatLocal(seconds) {
  const t = Number(seconds) * 1000;
  if (!Number.isFinite(t) || t <= 0) return "";
  return dateTime.format(new Date(t));
}

// 75 → "1:15"; 3725 → "1:02:05".
export function formatClock(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

export function formatDuration(seconds) {
  const total = Math.round(Number(seconds) || 0);
  if (total < 60) return `${total} s`;
  const m = Math.floor(total / 60);
  if (m < 60) return total % 60 ? `${m} min ${total % 60} s` : `${m} min`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// A bridge or HTTP failure as a sentence for the user.
export function errorText(error) {
  if (typeof error === "string") return error || "Something went wrong.";
  if (error && typeof error.message === "string" && error.message) return error.message;
  return "Something went wrong.";
}
