// Review: the steps the pipeline reads from a recording's event lines (clicks with their
// control, window and page changes, typing, what was said), with the frames kept after each.
// A readable draft of the workflow that needs no model provider.

import { h, icon, replace, formatRelative, formatLocal, formatDuration, formatClock, plural } from "./dom.js";
import { getJson, frameUrl } from "./api.js";
import { store, subscribe, reviewSession } from "./state.js";
import { button, sectionHeader, note } from "./ui.js";

const KIND_ICONS = {
  start: "window", switch: "window", go: "window", select: "click",
  click: "click", type: "type", copy: "copy", say: "say",
};

export function createReview(root, { navigate }) {
  const picker = h("select", { class: "select", id: "review-picker" });
  const pickerWrap = h("label", { class: "picker" }, h("span", { class: "picker-label", text: "Recording" }), picker);
  const refreshBtn = button("Refresh", () => reload(), { kind: "ghost", iconName: "refresh" });
  const body = h("div", { class: "review-body", attrs: { "aria-live": "polite" } });
  const viewer = createViewer();
  let session = null; // the recording shown
  let chosen = false; // the user (or a link) picked it
  let workflow = null; // a workflow asked for by id that is not a recording's
  let sessions = [];
  let visible = false;
  let urls = [];
  let observer = null;
  let refreshTimer = 0;
  let lastSeen = "";
  let loadSeq = 0;

  replace(root,
    sectionHeader("title-review", "Review",
      "A draft of the workflow, read from what was recorded: check the steps before anything runs.",
      pickerWrap, refreshBtn),
    body);

  picker.addEventListener("change", () => {
    chosen = true;
    if (picker.value) navigate(`review/${encodeURIComponent(picker.value)}`);
  });

  function releaseFrames() {
    if (observer) observer.disconnect();
    observer = null;
    for (const url of urls) URL.revokeObjectURL(url);
    urls = [];
  }

  async function loadSessions() {
    const answer = await getJson("/api/sessions");
    sessions = answer.ok && Array.isArray(answer.body.sessions) ? answer.body.sessions : [];
    const options = sessions.map((row) => h("option", {
      value: row.id,
      text: `${formatLocal(row.date) || row.id}${row.frames ? ` · ${plural(row.frames, "frame", "frames")}` : ""}`,
    }));
    if (session && !sessions.some((row) => row.id === session)) {
      options.unshift(h("option", { value: session, text: session }));
    }
    if (!options.length) options.push(h("option", { value: "", text: "No recordings yet" }));
    replace(picker, options);
    picker.value = session || "";
    picker.disabled = !sessions.length && !session;
  }

  function defaultSession() {
    const state = store.state;
    if (state.phase === "review") {
      const fromState = reviewSession(state);
      if (fromState) return fromState;
    }
    if (typeof state.session === "string" && state.session) return state.session;
    return sessions.length ? sessions[0].id : null;
  }

  async function reload() {
    const seq = ++loadSeq;
    await loadSessions();
    if (seq !== loadSeq) return;
    if (!session && !workflow) session = defaultSession();
    picker.value = session || "";
    if (workflow) {
      renderWorkflow(workflow);
      return;
    }
    if (!session) {
      releaseFrames();
      replace(body, h("div", { class: "empty" },
        icon("review", 28),
        h("p", { class: "empty-title", text: "Nothing to review yet" }),
        h("p", { class: "muted", text: "Record a task from Home; its steps appear here when it has been processed." }),
        button("Go to Home", () => navigate("home"))));
      return;
    }
    const answer = await getJson(`/api/review?session=${encodeURIComponent(session)}`);
    if (seq !== loadSeq) return;
    if (answer.ok) {
      render(answer.body);
      return;
    }
    const bundle = bundleFor(session);
    if (bundle) {
      renderBundle(bundle);
      return;
    }
    releaseFrames();
    replace(body, note("warn", answer.status === 404
      ? "This recording is no longer on this computer."
      : `Could not read this recording: ${answer.body.error || `status ${answer.status}`}`));
  }

  function bundleFor(id) {
    const bundles = Array.isArray(store.state.bundles) ? store.state.bundles : [];
    return bundles.find((b) => b && typeof b === "object" && (b.id === id || b.id === `screen-${id}`)) || null;
  }

  function renderWorkflow(id) {
    const bundle = bundleFor(id);
    if (bundle) {
      renderBundle(bundle);
      return;
    }
    releaseFrames();
    replace(body, note("info", "This workflow was not made from a recording on this computer, so there are no recorded steps to show."));
  }

  function summaryCard(title, meta, apps, extra) {
    return h("section", { class: "card review-summary", attrs: { "aria-labelledby": "review-name" } },
      h("h2", { id: "review-name", class: "review-name", text: title }),
      meta ? h("p", { class: "muted", text: meta }) : null,
      apps && apps.length ? h("ul", { class: "chips", attrs: { "aria-label": "Applications" } },
        apps.map((app) => h("li", { class: "tag", text: app }))) : null,
      extra);
  }

  function render(review) {
    releaseFrames();
    const steps = Array.isArray(review.steps) ? review.steps : [];
    const counts = review.counts || {};
    const doing = steps.filter((s) => s.kind !== "say").length;
    const meta = [
      review.started ? `Recorded ${formatRelative(review.started)}` : null,
      review.duration ? formatDuration(review.duration) : null,
      plural(doing, "step", "steps"),
      plural(Number(counts.frames) || 0, "frame", "frames") + " kept",
    ].filter(Boolean).join(" · ");
    const live = store.state.phase === "recording" && store.state.session === review.session;
    const processing = store.state.phase === "processing" && store.state.session === review.session;
    const notes = Array.isArray(review.notes) ? review.notes : [];

    const parts = [summaryCard(review.name || "Recorded task", meta, review.apps,
      h("div", { class: "stack-sm" },
        live ? note("info", "Still recording: new steps appear here as they come in.") : null,
        processing ? note("info", "The pipeline is still working on this recording.") : null,
        notes.map((text) => note("warn", `${String(text).charAt(0).toUpperCase()}${String(text).slice(1)}`))))];

    if (!steps.length) {
      parts.push(h("div", { class: "empty" },
        icon("review", 28),
        h("p", { class: "empty-title", text: "No steps in this recording" }),
        h("p", { class: "muted", text: "No clicks or window changes arrived while it was recorded." })));
      replace(body, parts);
      return;
    }

    observer = "IntersectionObserver" in window ? new IntersectionObserver(onVisible, { rootMargin: "200px" }) : null;
    let number = 0;
    const list = h("ol", { class: "steps", attrs: { "aria-label": "Steps" } }, steps.map((step) => {
      const spoken = step.kind === "say";
      if (!spoken) number += 1;
      return stepItem(step, spoken ? null : number, review.session);
    }));
    parts.push(list);
    replace(body, parts);
  }

  function sentence(step) {
    const p = h("p", { class: "step-text" });
    const pieces = Array.isArray(step.parts) ? step.parts : [[false, String(step.text || "")]];
    for (const piece of pieces) {
      if (!Array.isArray(piece)) continue;
      const [quoted, text] = piece;
      if (quoted) p.append(h("span", { class: "q", text: `“${text}”` }));
      else p.append(document.createTextNode(String(text)));
    }
    return p;
  }

  function stepItem(step, number, sessionId) {
    const frames = Array.isArray(step.frames) ? step.frames : [];
    const more = (Number(step.frame_count) || 0) - frames.length;
    const label = typeof step.text === "string" ? step.text : "";
    const thumbs = frames.length ? h("div", { class: "step-frames" }, h("div", { class: `thumbs thumbs-${Math.min(frames.length, 3)}` },
      frames.map((name, i) => {
        const img = h("img", { alt: `Screen after step ${number}${frames.length > 1 ? `, picture ${i + 1} of ${frames.length}` : ""}`, attrs: { decoding: "async" } });
        img.dataset.session = sessionId;
        img.dataset.frame = name;
        const open = h("button", {
          type: "button", class: `thumb${i === 0 ? " thumb-main" : ""}`,
          attrs: { "aria-label": `Show the screen after step ${number}: ${label}${frames.length > 1 ? ` (picture ${i + 1} of ${frames.length})` : ""}` },
          onclick: () => viewer.open(sessionId, frames, i, `${number}. ${label}`),
        }, img);
        if (observer) observer.observe(img);
        else loadImage(img);
        return open;
      })),
      more > 0 ? h("span", { class: "thumbs-more", text: `+${plural(more, "more frame", "more frames")}` }) : null) : null;
    return h("li", { class: `step step-${step.kind || "other"}${thumbs ? "" : " step-no-frames"}` },
      h("span", { class: "step-mark", attrs: { "aria-hidden": "true" } },
        number === null ? icon("say", 16) : h("span", { class: "step-num", text: String(number) })),
      h("div", { class: "step-main" },
        h("div", { class: "step-head" },
          h("span", { class: "step-kind" }, icon(KIND_ICONS[step.kind] || "click", 14)),
          sentence(step)),
        step.detail ? h("p", { class: "step-detail", text: step.detail }) : null,
        h("p", { class: "step-time", text: formatClock(step.at) })),
      thumbs);
  }

  async function loadImage(img) {
    if (img.dataset.loaded) return;
    img.dataset.loaded = "1";
    const url = await frameUrl(img.dataset.session, img.dataset.frame);
    if (!url) {
      img.closest(".thumb")?.classList.add("thumb-missing");
      return;
    }
    if (!img.isConnected) {
      URL.revokeObjectURL(url);
      return;
    }
    urls.push(url);
    img.src = url;
  }

  function onVisible(entries) {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      observer?.unobserve(entry.target);
      loadImage(entry.target);
    }
  }

  // A bundle without recorded events (an imported workflow, or one whose files are gone).
  function renderBundle(bundle) {
    releaseFrames();
    const procedure = bundle.procedure && typeof bundle.procedure === "object" ? bundle.procedure : {};
    const steps = Array.isArray(procedure.steps) ? procedure.steps : [];
    const items = steps.map((step, i) => h("li", { class: "step step-no-frames" },
      h("span", { class: "step-mark", attrs: { "aria-hidden": "true" } }, h("span", { class: "step-num", text: String(i + 1) })),
      h("div", { class: "step-main" }, h("p", { class: "step-text", text: bundleStepText(step) }))));
    const imported = store.state.understood && typeof store.state.understood.imported === "string" ? store.state.understood.imported : null;
    replace(body,
      summaryCard(procedure.name || "Your workflow",
        [imported ? `Imported from ${imported}` : null, plural(steps.length, "step", "steps")].filter(Boolean).join(" · "), []),
      steps.length ? h("ol", { class: "steps", attrs: { "aria-label": "Steps" } }, items)
        : note("info", "This workflow lists no steps."));
  }

  function scheduleRefresh() {
    if (refreshTimer) return;
    refreshTimer = setTimeout(() => {
      refreshTimer = 0;
      if (visible) reload();
    }, 3000);
  }

  subscribe(() => {
    const state = store.state;
    const seen = JSON.stringify([state.phase, state.session, reviewSession(state)]);
    const changed = seen !== lastSeen;
    lastSeen = seen;
    if (!visible) return;
    if (changed) {
      // A recording began or finished: follow the pipeline's own unless the user picked one.
      if (!chosen && !workflow) session = null;
      reload();
    } else if (state.phase === "recording" && state.session === session) {
      scheduleRefresh();
    }
  });

  return {
    show(params = {}) {
      visible = true;
      workflow = null;
      if (params.workflow) {
        const id = String(params.workflow);
        chosen = true;
        if (id.startsWith("screen-")) session = id.slice("screen-".length);
        else workflow = id;
      } else if (params.session) {
        chosen = true;
        session = String(params.session);
      } else if (!chosen) {
        session = null;
      }
      reload();
    },
    hide() {
      visible = false;
      viewer.close();
    },
  };
}

function bundleStepText(step) {
  if (typeof step === "string") return step;
  if (!step || typeof step !== "object") return "A step";
  for (const key of ["text", "description", "title", "instruction"]) {
    if (typeof step[key] === "string" && step[key]) return step[key];
  }
  const where = typeof step.app === "string" && step.app && step.app !== "?" ? ` in “${step.app}”` : "";
  const target = step.target || step.page_title || step.url;
  if (step.action === "open") return `Opened “${target || step.app || "a window"}”`;
  if (step.action === "click" || step.action === "right-click") {
    const verb = step.action === "click" ? "Clicked" : "Right-clicked";
    return target ? `${verb} “${target}”${where}` : `${verb}${where || " somewhere"}`;
  }
  const action = typeof step.action === "string" && step.action ? step.action : "Step";
  return `${action.charAt(0).toUpperCase()}${action.slice(1)}${target ? ` “${target}”` : ""}${where}`;
}

// A larger view of the frames of one step, in a modal dialog (Escape closes it).
function createViewer() {
  const img = h("img", { class: "viewer-img", alt: "" });
  const caption = h("p", { class: "viewer-caption" });
  const counter = h("span", { class: "viewer-count" });
  const prev = button("Previous", () => go(-1), { kind: "ghost", iconName: "back" });
  const next = button("Next", () => go(1), { kind: "ghost", iconName: "chevron" });
  const closeBtn = button("Close", () => dialog.close(), { kind: "secondary", iconName: "close" });
  const dialog = h("dialog", { class: "dialog viewer", attrs: { "aria-label": "Screen" } },
    h("div", { class: "viewer-frame" }, img),
    h("div", { class: "viewer-bar" }, caption, h("div", { class: "viewer-nav" }, prev, counter, next, closeBtn)));
  let frames = [];
  let index = 0;
  let session = "";
  let url = null;
  let returnFocus = null;

  dialog.addEventListener("close", () => {
    if (url) URL.revokeObjectURL(url);
    url = null;
    img.removeAttribute("src");
    if (returnFocus && returnFocus.isConnected) returnFocus.focus();
  });
  dialog.addEventListener("keydown", (event) => {
    if (event.key === "ArrowLeft") go(-1);
    else if (event.key === "ArrowRight") go(1);
  });
  document.body.append(dialog);

  async function show() {
    const name = frames[index];
    counter.textContent = frames.length > 1 ? `${index + 1} of ${frames.length}` : "";
    prev.hidden = next.hidden = frames.length < 2;
    prev.disabled = index === 0;
    next.disabled = index === frames.length - 1;
    img.alt = `${caption.textContent}${frames.length > 1 ? `, picture ${index + 1} of ${frames.length}` : ""}`;
    const loaded = await frameUrl(session, name);
    if (frames[index] !== name) {
      if (loaded) URL.revokeObjectURL(loaded);
      return;
    }
    if (url) URL.revokeObjectURL(url);
    url = loaded;
    if (loaded) img.src = loaded;
    else img.removeAttribute("src");
  }

  function go(step) {
    const target = index + step;
    if (target < 0 || target >= frames.length) return;
    index = target;
    show();
  }

  return {
    open(sessionId, names, at, text) {
      returnFocus = document.activeElement;
      session = sessionId;
      frames = names.slice();
      index = at;
      caption.textContent = text;
      if (!dialog.open) dialog.showModal();
      closeBtn.focus();
      show();
    },
    close() {
      if (dialog.open) dialog.close();
    },
  };
}
