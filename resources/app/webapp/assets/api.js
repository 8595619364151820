// The pipeline's own HTTP interface. The token comes from the page itself, which was served only
// to a caller holding it, and travels as the X-Velko-Token header on every /api request.

const meta = document.querySelector('meta[name="velko-token"]');
const token = meta ? meta.content : "";

function headers(extra) {
  return Object.assign({ "X-Velko-Token": token }, extra || {});
}

// GET a JSON answer: {ok, status, body} (body is {} when the answer is not JSON).
export async function getJson(path) {
  try {
    const answer = await fetch(path, { headers: headers(), cache: "no-store" });
    const body = await answer.json().catch(() => ({}));
    return { ok: answer.ok, status: answer.status, body: body && typeof body === "object" ? body : {} };
  } catch (error) {
    return { ok: false, status: 0, body: { error: "no answer from the pipeline" } };
  }
}

// POST a command; resolves to null on success, else the text to show (the client's rules).
export async function post(path, body = {}) {
  let answer;
  try {
    answer = await fetch(path, {
      method: "POST",
      headers: headers({ "Content-Type": "application/json" }),
      body: JSON.stringify(body),
    });
  } catch (error) {
    return "no answer from the pipeline";
  }
  if (answer.ok) return null;
  const reply = await answer.json().catch(() => null);
  return reply && typeof reply.error === "string" && reply.error ? reply.error : `status ${answer.status}`;
}

// A kept frame as an object URL for an <img>; the caller revokes it. Null when it cannot load.
export async function frameUrl(session, name) {
  try {
    const answer = await fetch(`/api/frames/${encodeURIComponent(session)}/${encodeURIComponent(name)}`,
      { headers: headers() });
    if (!answer.ok) return null;
    return URL.createObjectURL(await answer.blob());
  } catch (error) {
    return null;
  }
}

// Follows /api/stream for as long as the page lives: onEvent(event) for every "data:" line that
// is a JSON object, onConnected(flag) when the stream opens or breaks. Retries every second.
export function followStream(onEvent, onConnected) {
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  (async () => {
    for (;;) {
      try {
        const answer = await fetch("/api/stream", { headers: headers(), cache: "no-store" });
        if (!answer.ok || !answer.body) throw new Error(`status ${answer.status}`);
        onConnected(true);
        const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
        let pending = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          pending += value;
          const lines = pending.split(/\r\n|\r|\n/);
          pending = lines.pop();
          for (const line of lines) {
            if (!line.startsWith("data:")) continue;
            let event;
            try {
              event = JSON.parse(line.slice(5).trim());
            } catch (error) {
              continue;
            }
            if (event && typeof event === "object" && !Array.isArray(event)) {
              try {
                onEvent(event);
              } catch (error) {
                console.error(error);
              }
            }
          }
        }
      } catch (error) {
        // Reported below; the loop tries again.
      }
      onConnected(false);
      await wait(1000);
    }
  })();
}
