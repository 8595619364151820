// The pipeline's state as the event stream reports it, shared by every section.

const listeners = new Set();

export const store = {
  state: { phase: "idle" },
  connected: false,
  caps: {},
};

export function subscribe(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function notify() {
  for (const listener of listeners) {
    try {
      listener(store);
    } catch (error) {
      console.error(error);
    }
  }
}

// Applies one event of /api/stream: "stage" changes the stage only, "state" (or any
// event with a phase) replaces the state object.
export function applyEvent(event) {
  if (event.kind === "stage") {
    store.state = Object.assign({}, store.state, { stage: typeof event.key === "string" ? event.key : null });
  } else if (event.kind === "notice") {
    return;
  } else if (event.kind === "state" || typeof event.phase === "string") {
    store.state = event;
  } else {
    return;
  }
  notify();
}

export function setConnected(flag) {
  if (store.connected === flag) return;
  store.connected = flag;
  notify();
}

export function setCaps(caps) {
  store.caps = caps && typeof caps === "object" ? caps : {};
  notify();
}

export const STAGES = [
  ["process", "Processing the recording"],
  ["extract", "Reading the process"],
  ["tools", "Checking tools"],
  ["skills", "Deriving permissions"],
];

export function stageLabel(key) {
  const labels = {
    process: "processing the recording",
    extract: "reading the process with the model",
    tools: "checking tools",
    skills: "deriving permissions",
  };
  return labels[key] || "working";
}

function firstBundle(state) {
  const bundles = Array.isArray(state.bundles) ? state.bundles : [];
  const bundle = bundles[0];
  return bundle && typeof bundle === "object" ? bundle : null;
}

// The recording a state's review belongs to: the first bundle's evidence ("screen:{id}"), else
// the state's session.
export function reviewSession(state) {
  const bundle = firstBundle(state);
  const sessions = bundle && bundle.evidence && Array.isArray(bundle.evidence.sessions) ? bundle.evidence.sessions : [];
  const screen = sessions.find((s) => typeof s === "string" && s.startsWith("screen:"));
  if (screen) return screen.slice("screen:".length);
  // An imported bundle came from no recording here: the state's session is an older one.
  if (state.phase === "review" && state.understood && state.understood.imported) return null;
  return typeof state.session === "string" && state.session ? state.session : null;
}

// The latest outcome the state tells of (read as the application reads outcomes), or null.
export function outcomeOf(state) {
  const phase = state.phase;
  if (phase === "review") {
    const bundle = firstBundle(state);
    const understood = state.understood && typeof state.understood === "object";
    if (understood && bundle) {
      const name = bundle.procedure && typeof bundle.procedure.name === "string" && bundle.procedure.name
        ? bundle.procedure.name : "Your workflow";
      const imported = typeof state.understood.imported === "string" ? state.understood.imported : null;
      return { kind: "ready", name, imported, session: imported ? null : reviewSession(state), bundle };
    }
    return {
      kind: "unread",
      reason: typeof state.understood_error === "string" && state.understood_error
        ? state.understood_error : "the model pass did not complete",
    };
  }
  if (phase === "idle" && typeof state.error === "string" && state.error) {
    return { kind: "failed", reason: state.error };
  }
  return null;
}
