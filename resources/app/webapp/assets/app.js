// Velko AI's reference page: a side navigation over four sections (Home, Recordings, Review,
// Settings), the pipeline's event stream, and the two native events: "velko-open" (open a
// section: window.__velkoOpen) and "velko-voice" (live dictation text).

import { getJson, followStream } from "./api.js";
import { icon } from "./dom.js";
import { store, applyEvent, setConnected, setCaps, subscribe } from "./state.js";
import { createHome } from "./home.js";
import { createRecordings } from "./recordings.js";
import { createReview } from "./review.js";
import { createSettings, settingsPart } from "./settings.js";

const SECTIONS = ["home", "recordings", "review", "settings"];
const sections = {};
let current = null;
let pendingParams = null;
let routedOnce = false;

function navigate(route, params) {
  pendingParams = params || null;
  const hash = `#${route}`;
  if (location.hash === hash) route_();
  else location.hash = hash;
}

// "#review/20250101-abcd" → ["review", {session}]; "#settings/permissions" → ["settings", {part}].
function parse(hash) {
  const raw = hash.replace(/^#/, "");
  const slash = raw.indexOf("/");
  const name = (slash < 0 ? raw : raw.slice(0, slash)).toLowerCase();
  let rest = slash < 0 ? "" : raw.slice(slash + 1);
  try {
    rest = decodeURIComponent(rest);
  } catch (error) {
    rest = "";
  }
  if (name === "review") return ["review", rest ? { session: rest } : {}];
  if (name === "settings") return ["settings", rest ? { part: rest } : {}];
  if (SECTIONS.includes(name)) return [name, {}];
  return ["home", {}];
}

function route_() {
  const [name, fromHash] = parse(location.hash);
  const params = Object.assign({}, fromHash, pendingParams || {});
  pendingParams = null;
  const changed = name !== current;
  if (changed && current && sections[current].hide) sections[current].hide();
  current = name;
  for (const page of document.querySelectorAll(".page")) page.hidden = page.dataset.section !== name;
  for (const link of document.querySelectorAll("#nav a")) {
    if (link.dataset.section === name) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
  document.title = `${{ home: "Home", recordings: "Recordings", review: "Review", settings: "Settings" }[name]} — Velko AI`;
  sections[name].show(params);
  if (changed && routedOnce) {
    const heading = document.getElementById(`title-${name}`);
    if (heading) heading.focus({ preventScroll: true });
    document.getElementById("main").scrollTop = 0;
  }
  routedOnce = true;
}

// A page request from the native side: {"page": "settings", "section": "permissions"},
// {"page": "workflow", "id": "screen-…"}, {"page": "run"}, or the short forms
// {"section": "settings"} and {"workflow": "…"}.
function openRequest(request) {
  if (!request || typeof request !== "object") return;
  const text = (key) => (typeof request[key] === "string" ? request[key].trim() : "");
  const page = text("page").toLowerCase();
  const section = text("section");
  const workflow = text("workflow") || (page === "workflow" ? text("id") : "");
  if (workflow) {
    const session = workflow.startsWith("screen-") ? workflow.slice("screen-".length) : "";
    if (session) navigate(`review/${encodeURIComponent(session)}`);
    else navigate("review", { workflow });
  } else if (page === "settings") {
    const part = settingsPart(section);
    navigate(part ? `settings/${part}` : "settings");
  } else if (SECTIONS.includes(page)) {
    navigate(page);
  } else if (page === "run" || page === "recording") {
    navigate("home");
  } else if (SECTIONS.includes(section.toLowerCase())) {
    navigate(section.toLowerCase());
  } else if (settingsPart(section)) {
    navigate(`settings/${settingsPart(section)}`);
  }
}

function renderConnection() {
  const el = document.getElementById("connection");
  el.replaceChildren();
  const dot = document.createElement("span");
  dot.className = `dot ${store.connected ? "dot-ok" : "dot-off"}`;
  dot.setAttribute("aria-hidden", "true");
  el.append(dot, document.createTextNode(store.connected ? "Pipeline connected" : "Pipeline not answering"));
}

function start() {
  for (const link of document.querySelectorAll("#nav a")) link.prepend(icon(link.dataset.section, 18));
  sections.home = createHome(document.getElementById("page-home"), { navigate });
  sections.recordings = createRecordings(document.getElementById("page-recordings"), { navigate });
  sections.review = createReview(document.getElementById("page-review"), { navigate });
  sections.settings = createSettings(document.getElementById("page-settings"), { navigate });

  window.addEventListener("hashchange", route_);
  window.addEventListener("velko-open", () => openRequest(window.__velkoOpen));
  window.addEventListener("velko-voice", (event) => sections.home.voice(event.detail));
  window.addEventListener("velko-bridge-late", () => {
    sections.home.bridgeLate();
    if (current && current !== "home") sections[current].show(parse(location.hash)[1]);
  });

  let seenConnection = false;
  subscribe(() => {
    if (seenConnection !== store.connected) {
      seenConnection = store.connected;
      renderConnection();
    }
  });
  renderConnection();
  document.getElementById("connection").textContent = "Connecting…";

  followStream(applyEvent, (connected) => {
    setConnected(connected);
    if (connected) {
      getJson("/api/status").then((answer) => {
        if (!answer.ok) return;
        if (answer.body.caps) setCaps(answer.body.caps);
        if (answer.body.state && typeof answer.body.state === "object") applyEvent(Object.assign({}, answer.body.state, { kind: "state" }));
      });
    }
  });

  route_();
  // A request set before this script ran (the native side waits for the load, but be kind).
  if (window.__velkoOpen) openRequest(window.__velkoOpen);
}

start();
