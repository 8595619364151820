// Recordings: the sessions kept on this computer, with size and date; review, delete, reveal,
// clear the model cache. Inside Velko AI the list comes from the bridge ("recordings.get");
// in a plain browser from the pipeline's own /api/sessions, read-only.

import { h, icon, replace, formatBytes, formatRelative, formatLocal, plural, errorText } from "./dom.js";
import { getJson } from "./api.js";
import * as bridge from "./bridge.js";
import { subscribe, store } from "./state.js";
import { button, busy, sectionHeader, note, feedback, confirmDialog, toast } from "./ui.js";

export function createRecordings(root, { navigate }) {
  const list = h("div", { class: "list-host", attrs: { "aria-live": "polite", "aria-busy": "true" } });
  const summary = h("p", { class: "page-sub" });
  const actionsFeedback = feedback();
  const revealBtn = button("Show in file manager", (e) => reveal(e.currentTarget), { iconName: "folder" });
  const cacheBtn = button("Clear model cache", (e) => clearCache(e.currentTarget), { iconName: "trash" });
  const refreshBtn = button("Refresh", () => load(), { kind: "ghost", iconName: "refresh" });
  const retention = h("div", { class: "muted small foot-note" });
  let visible = false;
  let rows = [];
  let viaBridge = false;
  let loading = null;
  let lastPhase = store.state.phase;

  const head = sectionHeader("title-recordings", "Recordings", null, refreshBtn);
  head.querySelector(".page-titles").append(summary);
  replace(root, head,
    h("div", { class: "toolbar" }, revealBtn, cacheBtn),
    actionsFeedback.el,
    list,
    retention);

  async function reveal(btn) {
    actionsFeedback.clear();
    await busy(btn, async () => {
      try {
        await bridge.call("recordings.reveal");
      } catch (error) {
        actionsFeedback.set(error instanceof bridge.BridgeMissing ? "info" : "err", errorText(error));
      }
    });
  }

  async function clearCache(btn) {
    actionsFeedback.clear();
    await busy(btn, async () => {
      try {
        const answer = await bridge.call("recordings.clearCache");
        actionsFeedback.set("ok", answer && answer.cleared
          ? "The model cache is cleared. Recordings were not touched."
          : "There was no model cache to clear.");
      } catch (error) {
        actionsFeedback.set(error instanceof bridge.BridgeMissing ? "info" : "err", errorText(error));
      }
    });
  }

  async function remove(row, btn) {
    const when = formatLocal(row.date);
    const answer = await confirmDialog({
      title: "Delete this recording?",
      body: `The recording${when ? ` from ${when}` : ""} (${formatBytes(row.bytes)}), its frames and any workflow made from it are removed from this computer. This cannot be undone.`,
      confirm: "Delete",
      danger: true,
    });
    if (!answer) {
      btn.focus();
      return;
    }
    await busy(btn, async () => {
      try {
        await bridge.call("recordings.delete", { id: row.id });
        toast("Recording deleted.", "ok");
      } catch (error) {
        actionsFeedback.set("err", `Could not delete it: ${errorText(error)}`);
      }
    });
    await load();
    const next = list.querySelector("button");
    (next || refreshBtn).focus();
  }

  function renderRows() {
    list.removeAttribute("aria-busy");
    if (!rows.length) {
      summary.textContent = "Nothing recorded yet.";
      replace(list, h("div", { class: "empty" },
        icon("recordings", 28),
        h("p", { class: "empty-title", text: "No recordings yet" }),
        h("p", { class: "muted", text: "Record a task from Home and it appears here." }),
        button("Go to Home", () => navigate("home"), { kind: "secondary" })));
      return;
    }
    const total = rows.reduce((sum, row) => sum + (Number(row.bytes) || 0), 0);
    summary.textContent = `${plural(rows.length, "recording", "recordings")} · ${formatBytes(total)} on this computer`;
    replace(list, h("ul", { class: "rec-list" }, rows.map((row) => {
      const when = formatRelative(row.date);
      const date = h("time", { class: "rec-date", text: when.charAt(0).toUpperCase() + when.slice(1), attrs: { title: formatLocal(row.date) } });
      if (Number(row.date) > 0) date.dateTime = new Date(Number(row.date) * 1000).toISOString();
      const meta = [formatLocal(row.date), formatBytes(row.bytes),
        Number.isFinite(row.frames) ? plural(row.frames, "frame", "frames") : null].filter(Boolean).join(" · ");
      const reviewBtn = button("Review", () => navigate(`review/${encodeURIComponent(row.id)}`), { kind: "secondary", iconName: "review" });
      reviewBtn.setAttribute("aria-label", `Review the recording from ${formatLocal(row.date) || row.id}`);
      let deleteBtn = null;
      if (viaBridge) {
        deleteBtn = button("Delete…", (e) => remove(row, e.currentTarget), { kind: "ghost-danger", iconName: "trash" });
        deleteBtn.setAttribute("aria-label", `Delete the recording from ${formatLocal(row.date) || row.id}`);
        if (row.in_use) {
          deleteBtn.disabled = true;
          deleteBtn.title = "The pipeline is working on this recording.";
        }
      }
      return h("li", { class: "rec-row" },
        h("span", { class: "rec-icon", attrs: { "aria-hidden": "true" } }, icon("recordings", 18)),
        h("div", { class: "rec-text" },
          h("div", { class: "rec-line" }, date,
            row.in_use ? h("span", { class: "badge badge-rec", text: "In use" }) : null),
          h("p", { class: "rec-meta", text: meta }),
          h("p", { class: "rec-id", text: row.id })),
        h("div", { class: "rec-actions" }, reviewBtn, deleteBtn));
    })));
  }

  async function fetchRows() {
    if (await bridge.present()) {
      try {
        const answer = await bridge.call("recordings.get");
        viaBridge = true;
        return Array.isArray(answer) ? answer.filter((row) => row && typeof row.id === "string") : [];
      } catch (error) {
        viaBridge = false;
        actionsFeedback.set("err", `Could not list the recordings: ${errorText(error)}`);
      }
    }
    viaBridge = false;
    const answer = await getJson("/api/sessions");
    if (!answer.ok) {
      actionsFeedback.set("err", `Could not list the recordings: ${answer.body.error || `status ${answer.status}`}`);
      return [];
    }
    return Array.isArray(answer.body.sessions) ? answer.body.sessions : [];
  }

  async function fetchRetention() {
    if (!viaBridge) {
      replace(retention, note("info", "Open in Velko AI to delete recordings, show them in your file manager or clear the model cache."));
      revealBtn.disabled = true;
      cacheBtn.disabled = true;
      return;
    }
    revealBtn.disabled = false;
    cacheBtn.disabled = false;
    try {
      const settings = await bridge.call("settings.get");
      const days = Number(settings && settings.retention_days);
      retention.textContent = Number.isFinite(days) && days > 0
        ? `Recordings older than ${plural(days, "day", "days")} are removed when Velko AI starts. Change this in Settings.`
        : "Recordings are kept until you delete them.";
    } catch (error) {
      retention.textContent = "";
    }
  }

  function load() {
    if (loading) return loading;
    loading = (async () => {
      const fetched = await fetchRows();
      rows = fetched;
      renderRows();
      await fetchRetention();
    })().finally(() => {
      loading = null;
    });
    return loading;
  }

  // A recording that starts or ends changes the list.
  subscribe(() => {
    const phase = store.state.phase;
    if (phase !== lastPhase) {
      lastPhase = phase;
      if (visible) load();
    }
  });

  return {
    show() {
      visible = true;
      load();
    },
    hide() {
      visible = false;
    },
  };
}
