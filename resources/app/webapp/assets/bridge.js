// The native side, as the page sees it inside the Velko AI window:
//   window.webkit.messageHandlers.velkoCall.postMessage({action, …params}) → Promise of the answer
//     (rejected with the refusal text, as a string or an Error carrying it);
//   window.webkit.messageHandlers.velko.postMessage({action}) → one-way.
// The object may appear a moment after the page's scripts start (the channel is set up
// asynchronously); the page waits for it up to WAIT_MS, or until the native script dispatches
// 'velko-bridge-ready'. In a plain browser there is none and every call fails with NO_BRIDGE.

export const NO_BRIDGE = "Open in Velko AI to change this.";
const WAIT_MS = 2000;

function handlers() {
  const webkit = window.webkit;
  const found = webkit && webkit.messageHandlers;
  if (found && found.velkoCall && typeof found.velkoCall.postMessage === "function") return found;
  return null;
}

export class BridgeMissing extends Error {
  constructor() {
    super(NO_BRIDGE);
    this.name = "BridgeMissing";
  }
}

export const ready = new Promise((resolve) => {
  if (handlers()) {
    resolve(true);
    return;
  }
  const started = Date.now();
  let timer = 0;
  const done = (value) => {
    window.clearInterval(timer);
    window.removeEventListener("velko-bridge-ready", onReady);
    resolve(value);
    if (!value) watchLate();
  };
  const onReady = () => {
    if (handlers()) done(true);
  };
  window.addEventListener("velko-bridge-ready", onReady);
  timer = window.setInterval(() => {
    if (handlers()) done(true);
    else if (Date.now() - started >= WAIT_MS) done(false);
  }, 50);
});

// A bridge that shows up after the wait: the page is told with 'velko-bridge-late' so that it can
// show again what it first showed without one.
function watchLate() {
  const onLate = () => {
    if (!handlers()) return;
    window.removeEventListener("velko-bridge-ready", onLate);
    window.clearInterval(timer);
    window.dispatchEvent(new Event("velko-bridge-late"));
  };
  window.addEventListener("velko-bridge-ready", onLate);
  const timer = window.setInterval(onLate, 1000);
  window.setTimeout(() => window.clearInterval(timer), 30000);
}

export function available() {
  return handlers() !== null;
}

// Whether the page runs inside Velko AI, once the wait for the bridge is over.
export async function present() {
  await ready;
  return available();
}

function refusal(error) {
  if (typeof error === "string") return error || "refused";
  if (error && typeof error.message === "string" && error.message) return error.message;
  return "refused";
}

// One call with an answer. Rejects with an Error whose message is the refusal text, or with a
// BridgeMissing when the page runs outside Velko AI.
export async function call(action, params = {}) {
  await ready;
  const found = handlers();
  if (!found) throw new BridgeMissing();
  try {
    return await Promise.resolve(found.velkoCall.postMessage(Object.assign({}, params, { action })));
  } catch (error) {
    throw new Error(refusal(error));
  }
}

// One command without an answer; quietly nothing outside Velko AI.
export function send(action) {
  const found = handlers();
  if (found && found.velko && typeof found.velko.postMessage === "function") {
    try {
      found.velko.postMessage({ action });
    } catch (error) {
      // One-way: nothing to report.
    }
  }
}
