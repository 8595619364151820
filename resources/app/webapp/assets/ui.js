// Shared pieces of the page: buttons, notes, the confirmation dialog, toasts.

import { h, icon, replace } from "./dom.js";
import { NO_BRIDGE } from "./bridge.js";

export function button(label, onclick, { kind = "secondary", iconName, type = "button", attrs } = {}) {
  return h("button", { class: `btn btn-${kind}`, type, onclick, attrs },
    iconName ? icon(iconName, 16) : null, h("span", { text: label }));
}

// Runs an async action from a button: disabled (and marked busy) while it runs.
export async function busy(btn, action) {
  if (btn.disabled) return undefined;
  btn.disabled = true;
  btn.setAttribute("aria-busy", "true");
  try {
    return await action();
  } finally {
    btn.disabled = false;
    btn.removeAttribute("aria-busy");
  }
}

// A one-line message: kind is "info", "ok", "warn" or "err".
export function note(kind, text, ...extra) {
  const names = { info: "info", ok: "check", warn: "alert", err: "alert" };
  return h("div", { class: `note note-${kind}`, attrs: { role: kind === "err" ? "alert" : null } },
    icon(names[kind] || "info", 16), h("div", { class: "note-body" }, h("span", { text }), ...extra));
}

// The calm line shown where a setting needs the Velko AI window.
export function bridgeNote() {
  return note("info", NO_BRIDGE);
}

// A place for the outcome of an action beside its control; set(kind, text) or clear().
export function feedback() {
  const el = h("div", { class: "feedback", attrs: { "aria-live": "polite" } });
  return {
    el,
    set(kind, text) {
      replace(el, text ? note(kind, text) : null);
    },
    clear() {
      el.replaceChildren();
    },
  };
}

export function sectionHeader(id, title, subtitle, ...actions) {
  return h("header", { class: "page-head" },
    h("div", { class: "page-titles" },
      h("h1", { id, text: title, attrs: { tabindex: "-1" } }),
      subtitle ? h("p", { class: "page-sub", text: subtitle }) : null),
    actions.length ? h("div", { class: "page-actions" }, ...actions) : null);
}

export function card(title, ...children) {
  return h("section", { class: "card" }, title ? h("h2", { class: "card-title", text: title }) : null, ...children);
}

// A labelled on/off switch built on a checkbox (keyboard and screen readers see a checkbox).
export function toggle(label, hint, checked, onchange) {
  const input = h("input", { type: "checkbox", class: "switch", checked: !!checked, attrs: { role: "switch" } });
  input.addEventListener("change", () => onchange(input.checked, input));
  const id = `t-${Math.random().toString(36).slice(2, 9)}`;
  input.id = id;
  return {
    input,
    el: h("div", { class: "row" },
      h("div", { class: "row-text" },
        h("label", { class: "row-title", htmlFor: id, text: label }),
        hint ? h("p", { class: "row-hint", text: hint }) : null),
      h("div", { class: "row-control" }, input)),
  };
}

let dialogSeq = 0;

// A modal confirmation. Resolves to null when cancelled, else to {checked} (the option's state).
export function confirmDialog({ title, body, confirm, danger = false, option = null }) {
  return new Promise((resolve) => {
    dialogSeq += 1;
    const titleId = `dlg-title-${dialogSeq}`;
    const bodyId = `dlg-body-${dialogSeq}`;
    const optionInput = option ? h("input", { type: "checkbox", id: `dlg-opt-${dialogSeq}` }) : null;
    const cancel = button("Cancel", () => dialog.close("cancel"));
    const ok = button(confirm, () => dialog.close("ok"), { kind: danger ? "danger" : "primary" });
    const dialog = h("dialog", { class: "dialog", attrs: { "aria-labelledby": titleId, "aria-describedby": bodyId } },
      h("h2", { id: titleId, class: "dialog-title", text: title }),
      h("p", { id: bodyId, class: "dialog-body", text: body }),
      option ? h("label", { class: "check" }, optionInput, h("span", { text: option })) : null,
      h("div", { class: "dialog-actions" }, cancel, ok));
    dialog.addEventListener("close", () => {
      const answer = dialog.returnValue === "ok" ? { checked: optionInput ? optionInput.checked : false } : null;
      dialog.remove();
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
    cancel.focus();
  });
}

export function toast(text, kind = "info") {
  const host = document.getElementById("toasts");
  if (!host) return;
  const item = h("div", { class: `toast toast-${kind}` }, icon(kind === "err" ? "alert" : "check", 16), h("span", { text }));
  host.append(item);
  setTimeout(() => item.classList.add("toast-out"), 3600);
  setTimeout(() => item.remove(), 4000);
}

// Calls fn now and every `ms` while `isActive()` holds; returns a stop function.
export function poll(fn, ms, isActive) {
  let timer = 0;
  let stopped = false;
  const tick = async () => {
    if (stopped) return;
    if (isActive()) {
      try {
        await fn();
      } catch (error) {
        console.error(error);
      }
    }
    if (!stopped) timer = setTimeout(tick, ms);
  };
  tick();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
