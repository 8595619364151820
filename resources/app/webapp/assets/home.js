// Home: what the pipeline is doing, Record / Stop, the latest outcome and a dictation field.

import { h, icon, replace, formatClock, plural, errorText } from "./dom.js";
import { post } from "./api.js";
import * as bridge from "./bridge.js";
import { store, subscribe, STAGES, stageLabel, outcomeOf } from "./state.js";
import { button, busy, sectionHeader, feedback } from "./ui.js";

export function createHome(root, { navigate }) {
  const statusCard = h("section", { class: "card status-card", attrs: { "aria-labelledby": "status-title" } });
  const outcomeCard = h("section", { class: "card", attrs: { "aria-labelledby": "outcome-title" } });
  const dictation = createDictation();
  const commandFeedback = feedback();
  let requesting = false;
  let clock = 0;

  replace(root,
    sectionHeader("title-home", "Home", "Record a task once on this computer; Velko AI turns it into a workflow."),
    h("div", { class: "stack" }, statusCard, outcomeCard, dictation.el));

  // The card is built once and updated in place, so the button keeps the keyboard focus while
  // the frame count ticks.
  const chip = h("span", { class: "chip" });
  const chipText = h("span");
  chip.append(h("span", { class: "chip-dot", attrs: { "aria-hidden": "true" } }), chipText);
  const elapsed = h("span", { class: "elapsed", attrs: { "aria-label": "Recording time" } });
  const titleEl = h("h2", { id: "status-title", class: "status-title" });
  const subEl = h("p", { class: "status-sub" });
  const stagesHost = h("div");
  const recordBtn = h("button", { type: "button", id: "record", class: "btn btn-primary", onclick: () => record() });
  const recordLabel = h("span");
  let recordIcon = "";
  replace(statusCard,
    h("div", { class: "status-top" }, chip, elapsed),
    titleEl, subEl, stagesHost,
    h("div", { class: "status-actions" }, recordBtn),
    commandFeedback.el);

  async function record() {
    if (recordBtn.disabled) return;
    const recording = store.state.phase === "recording";
    commandFeedback.clear();
    requesting = true;
    renderStatus();
    recordBtn.setAttribute("aria-busy", "true");
    const problem = await post(recording ? "/api/record/stop" : "/api/record/start", recording ? {} : { display: 1 });
    recordBtn.removeAttribute("aria-busy");
    if (problem) commandFeedback.set("err", recording ? `Could not stop: ${problem}` : `Could not start: ${problem}`);
    requesting = false;
    renderStatus();
  }

  function renderStatus() {
    const { state, connected } = store;
    const phase = state.phase;
    let title;
    let sub;
    let look;
    if (!connected) {
      title = "Waiting for the pipeline";
      sub = "The page reconnects by itself as soon as the pipeline answers.";
      look = ["idle", "Offline"];
    } else if (phase === "recording" && state.starting) {
      title = "Starting the recorder…";
      sub = "Recording begins in a moment.";
      look = ["rec", "Starting"];
    } else if (phase === "recording") {
      title = "Recording";
      sub = `${plural(Number(state.captured) || 0, "frame", "frames")} kept so far. Do the task as you normally would, then stop.`;
      look = ["rec", "Recording"];
    } else if (phase === "processing") {
      title = "Building the workflow";
      sub = `Now ${stageLabel(state.stage)}.`;
      look = ["work", "Working"];
    } else if (phase === "paused") {
      title = "Paused";
      sub = "The pipeline is waiting.";
      look = ["idle", "Paused"];
    } else if (phase === "review") {
      title = "Ready to review";
      sub = "The last recording has been turned into steps. You can record another task at any time.";
      look = ["ok", "Ready"];
    } else {
      title = "Ready to record";
      sub = "Press Record, do the task once, then press Stop.";
      look = ["idle", "Idle"];
    }
    chip.className = `chip chip-${look[0]}`;
    chipText.textContent = look[1];
    titleEl.textContent = title;
    subEl.textContent = sub;

    const stageKey = phase === "processing" ? String(state.stage || "") : null;
    if (stagesHost.dataset.stage !== String(stageKey)) {
      stagesHost.dataset.stage = String(stageKey);
      replace(stagesHost, stageKey !== null ? stageList(state.stage) : null);
    }

    const recording = phase === "recording";
    const canStop = recording && !state.starting;
    const canStart = connected && ["idle", "review", "installed"].includes(phase);
    const wantIcon = recording ? "stop" : "record";
    if (recordIcon !== wantIcon) {
      recordIcon = wantIcon;
      replace(recordBtn, icon(wantIcon, 16), recordLabel);
    }
    recordLabel.textContent = recording ? "Stop recording" : "Record a task";
    recordBtn.className = `btn ${recording ? "btn-rec" : "btn-primary"}`;
    recordBtn.disabled = requesting || !(canStop || canStart);

    const started = Number(state.started);
    const running = recording && !state.starting && Number.isFinite(started) && started > 0;
    const tickClock = () => {
      elapsed.textContent = running ? formatClock(Date.now() / 1000 - started) : "";
    };
    clearInterval(clock);
    tickClock();
    if (running) clock = setInterval(tickClock, 1000);
  }

  function stageList(current) {
    const index = STAGES.findIndex(([key]) => key === current);
    return h("ol", { class: "stages", attrs: { "aria-label": "Stages" } },
      STAGES.map(([key, label], i) => {
        const stateName = index < 0 ? "todo" : i < index ? "done" : i === index ? "now" : "todo";
        return h("li", { class: `stage stage-${stateName}`, attrs: { "aria-current": stateName === "now" ? "step" : null } },
          h("span", { class: "stage-mark", attrs: { "aria-hidden": "true" } }, stateName === "done" ? icon("check", 12) : null),
          h("span", { text: label }));
      }));
  }

  let outcomeKey = null;

  function renderOutcome() {
    const outcome = outcomeOf(store.state);
    const busyPhase = store.state.phase === "recording" || store.state.phase === "processing";
    const key = JSON.stringify([outcome && [outcome.kind, outcome.name, outcome.reason, outcome.session,
      outcome.imported, outcome.bundle && outcome.bundle.id], busyPhase]);
    if (key === outcomeKey) return; // unchanged: keep the focus where it is
    outcomeKey = key;
    const title = h("h2", { id: "outcome-title", class: "card-title", text: "Latest outcome" });
    if (!outcome) {
      replace(outcomeCard, title,
        h("p", { class: "muted", text: busyPhase
          ? "The outcome appears here when this recording has been processed."
          : "Nothing yet. After a recording, its workflow appears here." }));
      return;
    }
    if (outcome.kind === "ready") {
      const meta = outcome.imported
        ? `Imported from ${outcome.imported}.`
        : "Read from your latest recording. Check its steps before anything runs.";
      replace(outcomeCard, title,
        h("div", { class: "outcome outcome-ok" },
          h("span", { class: "outcome-icon" }, icon("check", 18)),
          h("div", { class: "outcome-text" },
            h("p", { class: "outcome-name" }, h("span", { text: "Workflow ready: " }), h("strong", { text: outcome.name })),
            meta ? h("p", { class: "muted", text: meta }) : null),
          button("Review steps", () => navigate(outcome.session ? `review/${encodeURIComponent(outcome.session)}` : "review"),
            { kind: "secondary", iconName: "review" })));
      return;
    }
    const text = outcome.kind === "unread" ? "The recording could not be read" : "The last job failed";
    replace(outcomeCard, title,
      h("div", { class: `outcome outcome-${outcome.kind === "unread" ? "warn" : "err"}` },
        h("span", { class: "outcome-icon" }, icon("alert", 18)),
        h("div", { class: "outcome-text" },
          h("p", { class: "outcome-name", text }),
          h("p", { class: "muted", text: sentence(outcome.reason) }))));
  }

  function render() {
    renderStatus();
    renderOutcome();
  }

  subscribe(render);
  render();
  return {
    show() {},
    voice(detail) {
      dictation.update(detail);
    },
    bridgeLate() {
      dictation.bridgeLate();
    },
  };
}

function sentence(text) {
  const t = String(text || "").trim();
  if (!t) return "";
  const first = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?…]$/.test(first) ? first : `${first}.`;
}

// The dictation field: "voice.start", live "velko-voice" updates, "voice.stop" for the final text.
function createDictation() {
  const field = h("textarea", {
    id: "dictation", class: "textarea", rows: 4,
    attrs: { placeholder: "For example: every Monday, download the invoices and file them in the Accounts folder." },
  });
  const status = h("span", { class: "dictation-status", attrs: { "aria-live": "polite" } });
  const problem = feedback();
  const actionArea = h("div", { class: "dictation-actions" });
  let listening = false;
  let before = "";

  function compose(text) {
    const said = typeof text === "string" ? text : "";
    field.value = before && said ? `${before} ${said}` : before || said;
  }

  function renderButton(hasBridge) {
    const btn = listening
      ? button("Stop dictation", (e) => stop(e.currentTarget), { kind: "rec", iconName: "stop" })
      : button("Dictate", (e) => start(e.currentTarget), { kind: "secondary", iconName: "mic" });
    btn.disabled = !hasBridge;
    replace(actionArea, btn, status);
    if (!hasBridge) status.textContent = "Open in Velko AI to dictate.";
  }

  async function start(btn) {
    problem.clear();
    before = field.value.trim();
    await busy(btn, async () => {
      try {
        await bridge.call("voice.start");
        listening = true;
        status.textContent = "Listening…";
      } catch (error) {
        problem.set(error instanceof bridge.BridgeMissing ? "info" : "err", errorText(error));
      }
    });
    renderButton(bridge.available());
    if (listening) actionArea.querySelector("button").focus();
  }

  async function stop(btn) {
    status.textContent = "Finishing…";
    await busy(btn, async () => {
      try {
        const answer = await bridge.call("voice.stop");
        if (answer && typeof answer.text === "string") compose(answer.text);
        status.textContent = "";
      } catch (error) {
        problem.set("err", errorText(error));
        status.textContent = "";
      }
    });
    listening = false;
    renderButton(true);
    actionArea.querySelector("button").focus();
  }

  const el = h("section", { class: "card", attrs: { "aria-labelledby": "dictation-title" } },
    h("h2", { id: "dictation-title", class: "card-title", text: "Describe a task" }),
    h("label", { class: "field-label", htmlFor: "dictation", text: "Say or type what the workflow should do. It stays on this page." }),
    field, actionArea, problem.el);

  renderButton(true);
  status.textContent = "";
  bridge.present().then((found) => renderButton(found));

  return {
    el,
    bridgeLate() {
      if (!listening) {
        status.textContent = "";
        renderButton(true);
      }
    },
    update(detail) {
      const text = detail && typeof detail === "object" ? detail.text : detail;
      if (typeof text !== "string") return;
      compose(text);
      if (listening) status.textContent = "Listening…";
    },
  };
}
