// Settings: general (recorder, retention, login item, notifications), model provider, account,
// permissions and about. Everything here goes through the Velko AI window's bridge; in a plain
// browser each part says so calmly instead.

import { h, icon, replace, plural, errorText } from "./dom.js";
import * as bridge from "./bridge.js";
import { store, subscribe } from "./state.js";
import { button, busy, sectionHeader, note, bridgeNote, feedback, toggle, confirmDialog, card, toast, poll } from "./ui.js";

export const PARTS = [
  ["general", "General"],
  ["provider", "Model provider"],
  ["account", "Account"],
  ["permissions", "Permissions"],
  ["about", "About"],
];

const ALIASES = { model: "provider", providers: "provider", login: "general", notifications: "general", logs: "about", version: "about" };

// Radio cards show which one is chosen (no :has() in the web view's engine).
function syncRadios(group) {
  for (const label of group.querySelectorAll(".radio-card")) {
    const input = label.querySelector("input");
    label.classList.toggle("is-checked", !!(input && input.checked));
  }
}

function radioGroup(attrs, cards) {
  const group = h("div", { class: "radios", attrs: Object.assign({ role: "radiogroup" }, attrs) }, cards);
  group.addEventListener("change", () => syncRadios(group));
  syncRadios(group);
  return group;
}

export function settingsPart(name) {
  const key = String(name || "").toLowerCase();
  if (PARTS.some(([id]) => id === key)) return key;
  return ALIASES[key] || null;
}

export function createSettings(root, { navigate }) {
  const tabs = h("nav", { class: "tabs", attrs: { "aria-label": "Settings" } },
    PARTS.map(([id, label]) => h("a", { href: `#settings/${id}`, class: "tab", dataset: { part: id }, text: label })));
  const body = h("div", { class: "settings-body" });
  let part = "general";
  let visible = false;
  let stopPolling = null;
  let generation = 0;

  replace(root, sectionHeader("title-settings", "Settings", null), tabs, body);

  const renderers = {
    general: renderGeneral,
    provider: renderProvider,
    account: renderAccount,
    permissions: renderPermissions,
    about: renderAbout,
  };

  async function open(next) {
    part = next;
    for (const tab of tabs.querySelectorAll(".tab")) {
      if (tab.dataset.part === part) tab.setAttribute("aria-current", "page");
      else tab.removeAttribute("aria-current");
    }
    if (stopPolling) stopPolling();
    stopPolling = null;
    const mine = ++generation;
    replace(body, h("p", { class: "muted loading", text: "Loading…" }));
    const current = () => mine === generation && visible;
    try {
      await renderers[part](current);
    } catch (error) {
      if (current()) replace(body, note("err", errorText(error)));
    }
  }

  // Fills the body unless another part was opened meanwhile.
  function fill(current, ...children) {
    if (!current()) return false;
    replace(body, ...children);
    return true;
  }

  async function withBridge(current, render) {
    if (!(await bridge.present())) {
      fill(current, card(null, bridgeNote()));
      return;
    }
    await render();
  }

  // ---- General -------------------------------------------------------------------------------

  async function renderGeneral(current) {
    await withBridge(current, async () => {
      let settings;
      try {
        settings = await bridge.call("settings.get");
      } catch (error) {
        fill(current, note("err", `Could not read the settings: ${errorText(error)}`));
        return;
      }
      settings = settings && typeof settings === "object" ? settings : {};
      const problems = [
        settings.host_error ? note("warn", `Recorder: ${settings.host_error}`) : null,
        settings.server_error ? note("warn", `Model server: ${settings.server_error}`) : null,
      ];
      fill(current,
        problems.some(Boolean) ? h("div", { class: "stack-sm" }, problems) : null,
        card("Recording", recorderChoice(settings), recordKey(settings), systemPicker(settings), retentionChoice(settings)),
        card("Starting and notifications", loginItem(settings), notifications(settings)));
    });
  }

  function recorderChoice(settings) {
    const result = feedback();
    let backend = settings.backend === "screenpipe" ? "screenpipe" : "native";
    const options = [
      ["native", "Built-in recorder", "Keeps frames of this computer's screen, the controls you click and the windows you use."],
      ["screenpipe", "Screenpipe", settings.screenpipe
        ? "Uses the Screenpipe program installed for Velko AI."
        : "Not installed: Velko AI looks for it in ~/.vuvuvuv/bin/screenpipe."],
    ];
    const group = radioGroup({ "aria-labelledby": "recorder-title" },
      options.map(([value, label, hint]) => {
        const input = h("input", { type: "radio", name: "backend", value, checked: value === backend });
        if (value === "screenpipe" && !settings.screenpipe && backend !== "screenpipe") input.disabled = true;
        input.addEventListener("change", async () => {
          if (!input.checked) return;
          result.clear();
          try {
            await bridge.call("settings.set", { key: "backend", value });
            backend = value;
            result.set("ok", value === "native" ? "Velko AI records with its built-in recorder." : "Velko AI records with Screenpipe.");
          } catch (error) {
            result.set("err", errorText(error));
            for (const other of group.querySelectorAll("input")) other.checked = other.value === backend;
            syncRadios(group);
          }
        });
        return h("label", { class: `radio-card${input.disabled ? " is-disabled" : ""}` }, input,
          h("span", { class: "radio-text" }, h("span", { class: "radio-title", text: label }), h("span", { class: "row-hint", text: hint })));
      }));
    return h("div", { class: "row row-block" },
      h("div", { class: "row-text" }, h("p", { id: "recorder-title", class: "row-title", text: "Recorder" })),
      group, result.el);
  }

  // The keys as Qt's portable notation writes them ("Ctrl+Alt+Meta+R"), or null while only
  // modifiers are down or the key has no name there.
  function portableKeys(event) {
    const names = { Period: ".", Comma: ",", Slash: "/", Semicolon: ";", Minus: "-", Equal: "=", BracketLeft: "[",
      BracketRight: "]", Backslash: "\\", Quote: "'", Backquote: "`", Space: "Space" };
    const code = event.code || "";
    const match = /^(?:Key([A-Z])|Digit(\d)|(F\d{1,2}))$/.exec(code);
    const key = match ? match[1] || match[2] || match[3] : names[code];
    if (!key) return null;
    const held = [[event.ctrlKey, "Ctrl"], [event.altKey, "Alt"], [event.shiftKey, "Shift"], [event.metaKey, "Meta"]];
    return held.filter(([down]) => down).map(([, name]) => name).concat(key).join("+");
  }

  function recordKey(settings) {
    const result = feedback();
    const none = "None";
    let bound = typeof settings.record_key === "string" ? settings.record_key : "";
    if (settings.record_key_problem) result.set("err", settings.record_key_problem);
    const hint = settings.record_key_choosable
      ? "Starts or stops a recording from any application. To change it, click it and press the new keys."
      : "Starts or stops a recording from any application. This desktop lets you change it in its keyboard settings.";
    const unbound = "No key is bound: bind \u201cvelko --toggle-recording\u201d in the desktop\u2019s keyboard settings.";
    if (!settings.record_key_choosable) {
      if (!bound) result.set("warn", unbound);
      return h("div", { class: "row" },
        h("div", { class: "row-text" },
          h("p", { class: "row-title", text: "Record key" }), h("p", { class: "row-hint", text: hint }), result.el),
        h("div", { class: "row-control" }, h("kbd", { class: "keys", id: "record-key", text: bound || none })));
    }
    const btn = button(bound || none, () => listen(), { attrs: { id: "record-key", "aria-describedby": "record-key-hint" } });
    const label = btn.querySelector("span");
    let listening = null;

    function stop() {
      if (listening) window.removeEventListener("keydown", listening, true);
      listening = null;
      btn.classList.remove("is-listening");
      label.textContent = bound || none;
    }

    function listen() {
      if (listening) return stop();
      result.clear();
      btn.classList.add("is-listening");
      label.textContent = "Press the new keys…";
      listening = async (event) => {
        event.preventDefault();
        event.stopPropagation();
        if (event.key === "Escape") return stop();
        const keys = portableKeys(event);
        if (!keys) return;
        stop();
        await busy(btn, async () => {
          try {
            await bridge.call("settings.set", { key: "record_key", value: keys });
            const fresh = await bridge.call("settings.get");
            bound = fresh && typeof fresh.record_key === "string" ? fresh.record_key : bound;
            result.set("ok", `${bound} now starts and stops a recording.`);
          } catch (error) {
            result.set("err", errorText(error));
          }
          label.textContent = bound || none;
        });
      };
      window.addEventListener("keydown", listening, true);
    }

    btn.addEventListener("blur", () => { if (listening) stop(); });
    return h("div", { class: "row" },
      h("div", { class: "row-text" },
        h("label", { class: "row-title", htmlFor: "record-key", text: "Record key" }),
        h("p", { class: "row-hint", id: "record-key-hint", text: hint }),
        result.el),
      h("div", { class: "row-control" }, btn));
  }

  function systemPicker(settings) {
    const result = feedback();
    const t = toggle("Ask what to record each time",
      "Choose a screen or window before each recording instead of recording the main screen.",
      settings.system_picker === true,
      async (checked, input) => {
        result.clear();
        try {
          await bridge.call("settings.set", { key: "system_picker", value: checked });
        } catch (error) {
          input.checked = !checked;
          result.set("err", errorText(error));
        }
      });
    t.el.append(result.el);
    return t.el;
  }

  function retentionChoice(settings) {
    const result = feedback();
    const days = Number.isInteger(settings.retention_days) ? settings.retention_days : 30;
    const choices = [[7, "1 week"], [14, "2 weeks"], [30, "30 days"], [90, "90 days"], [365, "1 year"], [0, "Keep until I delete them"]];
    if (!choices.some(([d]) => d === days)) choices.push([days, plural(days, "day", "days")]);
    choices.sort((a, b) => (a[0] || 1e9) - (b[0] || 1e9));
    const select = h("select", { class: "select", id: "retention" },
      choices.map(([d, label]) => h("option", { value: String(d), text: label, selected: d === days })));
    let saved = days;
    select.addEventListener("change", async () => {
      result.clear();
      const value = Number(select.value);
      try {
        await bridge.call("settings.set", { key: "retention_days", value });
        saved = value;
        result.set("ok", value > 0 ? `Recordings older than ${plural(value, "day", "days")} are removed when Velko AI starts.` : "Recordings are kept until you delete them.");
      } catch (error) {
        select.value = String(saved);
        result.set("err", errorText(error));
      }
    });
    return h("div", { class: "row" },
      h("div", { class: "row-text" },
        h("label", { class: "row-title", htmlFor: "retention", text: "Keep recordings" }),
        h("p", { class: "row-hint", text: "Older recordings, with their frames, are removed from this computer when Velko AI starts." }),
        result.el),
      h("div", { class: "row-control" }, select));
  }

  function loginItem(settings) {
    const result = feedback();
    const status = settings.login_item;
    const openBtn = button("Open startup settings", (e) => openSystem(e.currentTarget, "loginItems.open", result,
      "This desktop has no startup settings page that Velko AI can open."), { kind: "ghost" });
    const t = toggle("Start Velko AI when you log in",
      status === "approval" ? "Waiting for your desktop to allow it." : "Velko AI waits in the tray, ready to record.",
      status === "on" || status === "approval",
      async (checked, input) => {
        result.clear();
        try {
          await bridge.call("settings.set", { key: "login_item", value: checked });
        } catch (error) {
          input.checked = !checked;
          result.set("err", errorText(error));
        }
      });
    t.el.querySelector(".row-text").append(h("div", { class: "row-links" }, openBtn), result.el);
    return t.el;
  }

  function notifications(settings) {
    const result = feedback();
    const texts = {
      on: ["On", "ok", "Velko AI tells you when a workflow is ready or needs you."],
      not_asked: ["Not set up", "idle", "Velko AI has not shown a notification yet."],
      off: ["Off", "warn", "Notifications are off or no notification service answers on this desktop."],
    };
    const [label, kind, hint] = texts[settings.notifications] || texts.off;
    const openBtn = button("Open notification settings", (e) => openSystem(e.currentTarget, "notifications.open", result,
      "This desktop has no notification settings page that Velko AI can open."), { kind: "secondary" });
    return h("div", { class: "row" },
      h("div", { class: "row-text" },
        h("p", { class: "row-title" }, "Notifications ", h("span", { class: `badge badge-${kind}`, text: label })),
        h("p", { class: "row-hint", text: hint }),
        result.el),
      h("div", { class: "row-control" }, openBtn));
  }

  async function openSystem(btn, action, result, unavailable) {
    result.clear();
    await busy(btn, async () => {
      try {
        const answer = await bridge.call(action);
        if (answer && answer.ok === false) result.set("info", unavailable);
      } catch (error) {
        result.set("err", errorText(error));
      }
    });
  }

  // ---- Model provider ------------------------------------------------------------------------

  async function renderProvider(current) {
    await withBridge(current, async () => {
      let info;
      try {
        info = await bridge.call("provider.get");
      } catch (error) {
        fill(current, note("err", `Could not read the model provider: ${errorText(error)}`));
        return;
      }
      info = info && typeof info === "object" ? info : {};
      const options = Array.isArray(info.options) ? info.options.filter((o) => o && typeof o.id === "string") : [];
      let choice = typeof info.choice === "string" ? info.choice : (options[0] && options[0].id) || "";
      const result = feedback();
      const keyHost = h("div", { class: "provider-fields" });
      const checkBtn = button("Check and use", (e) => check(e.currentTarget), { kind: "primary" });

      const keyInput = h("input", { type: "password", class: "input", id: "provider-key", autocomplete: "off", spellcheck: false });
      const profileInput = h("input", { type: "text", class: "input", id: "aws-profile", value: info.aws_profile || "", autocomplete: "off", spellcheck: false, attrs: { placeholder: "default" } });
      const regionInput = h("input", { type: "text", class: "input", id: "aws-region", value: info.aws_region || "us-west-2", autocomplete: "off", spellcheck: false });

      function fields() {
        const option = options.find((o) => o.id === choice) || {};
        const rows = [];
        if (option.key_var) {
          keyInput.placeholder = option.key_saved ? "Saved on this computer — leave empty to keep it" : "Paste your API key";
          rows.push(h("div", { class: "field" },
            h("label", { class: "field-label", htmlFor: "provider-key", text: `API key (${option.key_var})` }), keyInput,
            h("p", { class: "row-hint", text: "Kept in this computer's keyring; it is saved only after the check succeeds." })));
        }
        if (option.aws) {
          rows.push(h("div", { class: "field-pair" },
            h("div", { class: "field" }, h("label", { class: "field-label", htmlFor: "aws-profile", text: "AWS profile" }), profileInput),
            h("div", { class: "field" }, h("label", { class: "field-label", htmlFor: "aws-region", text: "AWS region" }), regionInput)));
        }
        if (!option.key_var && !option.aws) {
          rows.push(info.token_saved || info.signed_in
            ? h("p", { class: "row-hint", text: "Uses your Velko AI account: nothing else to enter." })
            : note("info", "Sign in under Account first to use the Velko AI models."));
        }
        replace(keyHost, rows);
      }

      async function check(btn) {
        result.clear();
        await busy(btn, async () => {
          result.set("info", "Checking…");
          try {
            const answer = await bridge.call("provider.check", {
              choice, key: keyInput.value, profile: profileInput.value.trim(), region: regionInput.value.trim(),
            });
            const detail = answer && typeof answer.detail === "string" ? answer.detail : "";
            if (answer && answer.ok) {
              keyInput.value = "";
              result.set("ok", `${detail ? `${detail} ` : ""}Velko AI now uses this provider; the pipeline restarts and this page reloads in a moment.`);
            } else {
              result.set("err", detail || "The provider did not answer.");
            }
          } catch (error) {
            result.set("err", errorText(error));
          }
        });
      }

      const radios = radioGroup({ "aria-labelledby": "provider-title" },
        options.map((option) => {
          const input = h("input", { type: "radio", name: "provider", value: option.id, checked: option.id === choice });
          input.addEventListener("change", () => {
            if (!input.checked) return;
            choice = option.id;
            result.clear();
            fields();
          });
          const hint = option.key_var ? (option.key_saved ? "Key saved" : "Needs an API key") : option.aws ? "Uses your AWS credentials" : "Your Velko AI account";
          return h("label", { class: "radio-card" }, input,
            h("span", { class: "radio-text" }, h("span", { class: "radio-title", text: option.label || option.id }), h("span", { class: "row-hint", text: hint })));
        }));
      fields();
      fill(current,
        card("Model provider",
          h("p", { class: "muted", id: "provider-title" }, "Reading a recording and running a workflow use this provider. In use now: ",
            h("strong", { text: info.in_use || "none" }), "."),
          radios, keyHost,
          h("div", { class: "card-actions" }, checkBtn), result.el));
    });
  }

  // ---- Account -------------------------------------------------------------------------------

  async function renderAccount(current) {
    await withBridge(current, async () => {
      let device;
      try {
        device = await bridge.call("account.device");
      } catch (error) {
        fill(current, note("err", `Could not read the account: ${errorText(error)}`));
        return;
      }
      device = device && typeof device === "object" ? device : {};
      const result = feedback();
      const rows = [
        h("div", { class: "row" },
          h("div", { class: "row-text" },
            h("p", { class: "row-title" }, "This computer ",
              h("span", { class: `badge badge-${device.signed_in ? "ok" : "idle"}`, text: device.signed_in ? "Signed in" : "Not signed in" })),
            h("p", { class: "row-hint", text: device.mode === "velko" ? "Models: the Velko AI server." : "Models: your own provider (Settings → Model provider)." }),
            device.device_key_id ? h("p", { class: "row-hint" }, "Device key ", h("code", { text: device.device_key_id })) : null)),
      ];
      const actions = h("div", { class: "card-actions" });
      if (device.signed_in) {
        actions.append(
          button("Sign out…", (e) => signOut(e.currentTarget, false), { kind: "secondary" }),
          button("Delete account…", (e) => signOut(e.currentTarget, true), { kind: "ghost-danger" }));
      } else {
        actions.append(h("p", { class: "muted", text: "Looking for sign-in options…" }));
        loadProviders(actions, result, current);
      }
      fill(current, card("Account", ...rows, actions, result.el));
    });
  }

  async function loadProviders(actions, result, current) {
    let providers;
    try {
      providers = await bridge.call("account.providers");
    } catch (error) {
      if (!current()) return;
      replace(actions, button("Try again", () => open("account"), { kind: "secondary" }));
      result.set("err", `Could not reach the account service: ${errorText(error)}`);
      return;
    }
    if (!current()) return;
    const list = Array.isArray(providers) ? providers.filter((p) => p && typeof p.id === "string") : [];
    if (!list.length) {
      replace(actions, h("p", { class: "muted", text: "The account service offers no way to sign in right now." }));
      return;
    }
    replace(actions, list.map((p) => button(`Continue with ${p.label || p.id}`, (e) => signIn(e.currentTarget, p.id, result), { kind: "secondary" })));
  }

  async function signIn(btn, provider, result) {
    result.clear();
    await busy(btn, async () => {
      result.set("info", "Finish signing in in your browser…");
      try {
        await bridge.call("account.signIn", { provider });
        toast("Signed in.", "ok");
        open("account");
      } catch (error) {
        result.set("err", errorText(error));
      }
    });
  }

  async function signOut(btn, deleting) {
    const answer = await confirmDialog(deleting ? {
      title: "Delete your Velko AI account?",
      body: "Your account and its sign-ins on every device are deleted. Recordings stay on this computer until you delete them.",
      confirm: "Delete account",
      danger: true,
    } : {
      title: "Sign out of Velko AI?",
      body: "This computer signs out and Velko AI shows its setup again. Recordings stay on this computer.",
      confirm: "Sign out",
      option: "Also sign out on my other devices",
    });
    if (!answer) {
      btn.focus();
      return;
    }
    await busy(btn, async () => {
      try {
        await bridge.call("account.signOut", deleting ? { delete: true } : { everywhere: answer.checked });
        toast(deleting ? "Deleting the account…" : "Signing out…", "ok");
      } catch (error) {
        toast(errorText(error), "err");
      }
    });
  }

  // ---- Permissions ---------------------------------------------------------------------------

  async function renderPermissions(current) {
    await withBridge(current, async () => {
      const list = h("ul", { class: "perm-list" });
      const result = feedback();
      const restart = h("div");
      let askedScreen = false;
      let shown = "";

      async function refresh() {
        let rows;
        try {
          rows = await bridge.call("permissions.get");
        } catch (error) {
          result.set("err", `Could not read the permissions: ${errorText(error)}`);
          return;
        }
        if (!current()) return;
        rows = Array.isArray(rows) ? rows.filter((r) => r && typeof r.id === "string") : [];
        const key = JSON.stringify(rows);
        if (key !== shown) {
          shown = key;
          const focusedId = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.permission : null;
          replace(list, rows.map(permissionRow));
          if (focusedId) list.querySelector(`[data-permission="${CSS.escape(focusedId)}"]`)?.focus();
        }
        const screen = rows.find((r) => r.id === "screen");
        replace(restart, askedScreen && screen && screen.state === "granted"
          ? note("info", "Velko AI uses screen recording after it restarts.",
            button("Restart Velko AI", (e) => relaunch(e.currentTarget), { kind: "primary" }))
          : null);
      }

      function permissionRow(row) {
        const granted = row.state === "granted";
        const denied = row.state === "denied";
        const action = granted ? null : button(denied ? "Open settings" : "Allow…", (e) => request(e.currentTarget, row), { kind: denied ? "secondary" : "primary" });
        if (action) {
          action.dataset.permission = row.id;
          action.setAttribute("aria-label", `${denied ? "Open settings for" : "Allow"} ${row.title || row.id}`);
        }
        return h("li", { class: "perm" },
          h("span", { class: `perm-mark perm-${granted ? "ok" : denied ? "denied" : "todo"}`, attrs: { "aria-hidden": "true" } },
            icon(granted ? "check" : denied ? "alert" : "info", 16)),
          h("div", { class: "row-text" },
            h("p", { class: "row-title" }, row.title || row.id,
              row.required ? null : h("span", { class: "optional", text: " (optional)" }),
              h("span", { class: "visually-hidden", text: granted ? ": allowed" : denied ? ": turned off" : ": not allowed yet" })),
            row.why ? h("p", { class: "row-hint", text: row.why }) : null,
            denied ? h("p", { class: "perm-denied", text: "Turned off in this computer's settings — switch it on there." }) : null),
          h("div", { class: "row-control" }, action || h("span", { class: "badge badge-ok", text: "Allowed" })));
      }

      async function request(btn, row) {
        result.clear();
        await busy(btn, async () => {
          try {
            await bridge.call("permissions.request", { id: row.id });
            if (row.id === "screen") askedScreen = true;
          } catch (error) {
            result.set("err", errorText(error));
          }
        });
        refresh();
      }

      async function relaunch(btn) {
        await busy(btn, async () => {
          try {
            await bridge.call("permissions.relaunch");
          } catch (error) {
            result.set("err", errorText(error));
          }
        });
      }

      if (!fill(current, card("Permissions",
        h("p", { class: "muted", text: "What Velko AI may read on this computer while it records. Screen and accessibility are needed; the rest are optional." }),
        list, restart, result.el))) return;
      stopPolling = poll(refresh, 1500, current);
    });
  }

  // ---- About ---------------------------------------------------------------------------------

  async function renderAbout(current) {
    const result = feedback();
    const present = await bridge.present();
    let version = "";
    if (present) {
      try {
        const settings = await bridge.call("settings.get");
        version = settings && typeof settings.version === "string" ? settings.version.trim() : "";
      } catch (error) {
        version = "";
      }
    }
    const backend = store.caps && typeof store.caps.backend === "string" ? store.caps.backend : "";
    const rows = h("dl", { class: "facts" },
      h("dt", { text: "Version" }), h("dd", { text: version && version !== "()" ? version : present ? "unknown" : "—" }),
      h("dt", { text: "Pipeline" }), h("dd", { text: store.connected ? "Connected, running on this computer" : "Not answering" }),
      h("dt", { text: "Recorder" }), h("dd", { text: backend === "native" ? "Built-in recorder" : backend || "—" }));
    const logsBtn = button("Show the pipeline log", (e) => showLogs(e.currentTarget, result), { kind: "secondary" });
    logsBtn.disabled = !present;
    fill(current,
      card("About",
        h("div", { class: "about-head" },
          h("span", { class: "brand-mark brand-mark-lg", attrs: { "aria-hidden": "true" } }),
          h("div", {},
            h("p", { class: "about-name", text: "Velko AI" }),
            h("p", { class: "muted", text: "Learns a task from one recording on this computer and turns it into a workflow." }))),
        rows,
        h("div", { class: "card-actions" }, logsBtn),
        present ? null : note("info", "Open in Velko AI to see its version and its log."),
        result.el));
  }

  async function showLogs(btn, result) {
    result.clear();
    await busy(btn, async () => {
      try {
        await bridge.call("logs.show");
      } catch (error) {
        result.set("err", errorText(error));
      }
    });
  }

  subscribe(() => {
    // The About facts follow the connection.
    if (visible && part === "about") {
      const dd = body.querySelectorAll(".facts dd")[1];
      if (dd) dd.textContent = store.connected ? "Connected, running on this computer" : "Not answering";
    }
  });

  return {
    show(params = {}) {
      visible = true;
      open(settingsPart(params.part) || (params.part ? "general" : part));
    },
    hide() {
      visible = false;
      generation += 1;
      if (stopPolling) stopPolling();
      stopPolling = null;
    },
  };
}
