"""Reference pipeline server for Velko AI (Python 3 standard library only).

It serves the pipeline's HTTP interface and page on 127.0.0.1, drives the application's recorder
through its control socket, stores each recording as session files under VELKO_HOME and turns it
into a review bundle built deterministically from the recorded clicks and window states.

Environment:
  PORT               port to bind (any free port when unset or taken)
  VELKO_UI_TOKEN     shared token: header X-Velko-Token, or cookie velko_token for the page
  VELKO_HOME         data directory (default: the working directory)
  VELKO_HOST_SOCKET  the application's control socket (Unix domain)
  VELKO_CAPTURE      capture backend reported in /api/status (default "native")
  VELKO_PARENT_PID   the server exits when this process is gone
  VELKO_STAGE_DELAY  seconds spent on each processing stage (default 0.3)
"""

import sys

# Plain HTTP on the loopback only: http.server would load the TLS module through http.client,
# which costs a server resident all day about a megabyte for nothing.
sys.modules.setdefault("ssl", None)

import hmac
import html
import http.server
import json
import math
import os
import queue
import re
import secrets
import select
import shutil
import socket
import socketserver
import threading
import time
import urllib.parse
from http.cookies import CookieError, SimpleCookie

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = os.environ.get("VELKO_UI_TOKEN", "")
HOME = os.environ.get("VELKO_HOME") or os.getcwd()
HOST_SOCKET = os.environ.get("VELKO_HOST_SOCKET", "")
CAPTURE = os.environ.get("VELKO_CAPTURE") or "native"
STAGES = ("process", "extract", "tools", "skills")


def stage_delay():
    try:
        return max(0.0, float(os.environ.get("VELKO_STAGE_DELAY", "0.3")))
    except ValueError:
        return 0.3


def log(message):
    print(f"pipeline: {message}", flush=True)


def write_json_atomic(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w",
              encoding="utf-8") as f:
        json.dump(value, f, separators=(",", ":"))
    os.replace(tmp, path)


class Hub:
    """The pipeline's state object and the event-stream subscribers that follow it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.subscribers = set()
        self.state = {
            "phase": "idle",
            "captured": 0,
            "session": None,
            "stage": None,
            "starting": False,
            "started": None,
            "schedules": [],
            "schedules_paused": False,
            "runs": {},
        }

    def snapshot(self):
        with self.lock:
            return json.loads(json.dumps(self.state))

    def update(self, **changes):
        with self.lock:
            self.state.update(changes)
            event = dict(self.state, kind="state")
            self._publish(event)

    def replace(self, keep=(), **changes):
        """Resets the per-recording keys, keeping `keep`, then applies `changes`."""
        with self.lock:
            for key in ("understood", "bundles", "understood_error", "error"):
                if key not in keep:
                    self.state.pop(key, None)
            self.state.update(changes)
            self._publish(dict(self.state, kind="state"))

    def stage(self, key):
        with self.lock:
            self.state["stage"] = key
            self._publish({"kind": "stage", "key": key})

    def _publish(self, event):
        line = json.dumps(event, separators=(",", ":"))
        for q in list(self.subscribers):
            q.put(line)

    def subscribe(self):
        q = queue.Queue()
        with self.lock:
            self.subscribers.add(q)
            q.put(json.dumps(dict(self.state, kind="state"), separators=(",", ":")))
        return q

    def unsubscribe(self, q):
        with self.lock:
            self.subscribers.discard(q)


HUB = Hub()


class SessionFiles:
    """The session files of one recording: capture/sessions/{id}.jsonl (main log),
    {id}.clicks.jsonl, {id}.audio.jsonl, and webapp/recordings/{id}/ for frames and audio."""

    def __init__(self, session_id):
        self.id = session_id
        sessions = os.path.join(HOME, "capture", "sessions")
        self.recording_dir = os.path.join(HOME, "webapp", "recordings", session_id)
        self.frames_dir = os.path.join(self.recording_dir, "frames")
        self.audio_dir = os.path.join(self.recording_dir, "audio")
        os.makedirs(sessions, exist_ok=True)
        os.makedirs(self.recording_dir, exist_ok=True)
        self.paths = {
            "main": os.path.join(sessions, f"{session_id}.jsonl"),
            "clicks": os.path.join(sessions, f"{session_id}.clicks.jsonl"),
            "audio": os.path.join(sessions, f"{session_id}.audio.jsonl"),
        }
        self.handles = {}
        self.events = []

    def add(self, event):
        kind = event.get("type")
        name = {"click": "clicks", "speech": "audio"}.get(kind, "main")
        handle = self.handles.get(name)
        if handle is None:
            fd = os.open(self.paths[name], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            handle = self.handles[name] = open(fd, "a", encoding="utf-8")
        handle.write(json.dumps(event, separators=(",", ":")) + "\n")
        handle.flush()
        self.events.append(event)

    def close(self):
        for handle in self.handles.values():
            handle.close()
        self.handles = {}

    def discard(self):
        """Removes what a recording that never started left behind."""
        self.close()
        for path in self.paths.values():
            try:
                os.remove(path)
            except OSError:
                pass
        shutil.rmtree(self.recording_dir, ignore_errors=True)


def build_review(session_id, events):
    """Turns recorded events into (understood, bundles) or an understood_error text.

    The same events always give the same bundle: steps follow the events' time order."""
    ordered = sorted((e for e in events if isinstance(e, dict)),
                     key=lambda e: e.get("t") if isinstance(e.get("t"), (int, float)) else 0)
    steps, apps, speech = [], [], []
    frames = 0
    last_place = None
    for event in ordered:
        kind = event.get("type")
        app = event.get("app") if isinstance(event.get("app"), str) else None
        if app and app not in apps:
            apps.append(app)
        if kind == "frame":
            frames += 1
        elif kind == "speech" and isinstance(event.get("text"), str):
            speech.append(event["text"])
        elif kind == "state":
            place = (app, event.get("url"), event.get("page_title"))
            if place != last_place:
                last_place = place
                step = {"action": "open", "app": app or "?"}
                for key in ("url", "page_title", "workbook", "sheet", "selection"):
                    if isinstance(event.get(key), str):
                        step[key] = event[key]
                steps.append(step)
        elif kind == "click":
            target = next((event[k] for k in ("title", "label", "description", "value", "role")
                           if isinstance(event.get(k), str) and event[k]), None)
            step = {"action": event.get("action") if event.get("action") in ("click", "right-click")
                    else "click"}
            if app:
                step["app"] = app
            if target:
                step["target"] = target
            if isinstance(event.get("x"), int) and isinstance(event.get("y"), int):
                step["at"] = [event["x"], event["y"]]
            steps.append(step)
    if not steps:
        return None, None, ("nothing was recorded: no clicks or window changes arrived"
                            if not frames and not speech else
                            "the recording has no clicks or window changes to build steps from")
    name = "Task in " + ", ".join(apps[:3]) if apps else "Recorded task"
    understood = {"apps": apps, "steps": len(steps), "frames": frames, "speech": speech}
    bundle = {
        "id": f"screen-{session_id}",
        "procedure": {"name": name, "steps": steps},
        "evidence": {"sessions": [f"screen:{session_id}"]},
    }
    return understood, [bundle], None


# Session identifiers and frame names that may appear in a URL: no slash, no leading dot, so
# neither can climb out of its folder.
SESSION_ID = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}")
FRAME_NAME = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}\.(?:jpe?g|png)")
FRAME_TYPES = {".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".png": "image/png"}
TEXT_ROLES = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField", "AXSecureTextField"}
ROLE_WORDS = {
    "AXButton": "button", "AXLink": "link", "AXMenuItem": "menu item", "AXMenu": "menu",
    "AXMenuBar": "menu bar", "AXCheckBox": "checkbox", "AXRadioButton": "option",
    "AXTextField": "text field", "AXTextArea": "text area", "AXSearchField": "search field",
    "AXComboBox": "drop-down", "AXCell": "cell", "AXRow": "row", "AXImage": "image",
    "AXSlider": "slider", "AXIncrementor": "number field", "AXHeading": "heading",
    "AXStaticText": "text", "AXTabGroup": "tabs", "AXToolbar": "toolbar", "AXList": "list",
    "AXTable": "table", "AXOutline": "tree", "AXWebArea": "page", "AXWindow": "window",
    "AXScrollBar": "scroll bar",
}
SWITCH_SETTLE = 2.0  # seconds: window changes this close together in one app read as one
SPEECH_JOIN = 8.0  # seconds: utterances this close together, with nothing between, read as one
FRAMES_PER_STEP = 3


def _time(event):
    """The event's time, a finite number of seconds since 1970, or None."""
    t = event.get("t")
    if isinstance(t, bool) or not isinstance(t, (int, float)) or not math.isfinite(t):
        return None
    return t


def _text(event, key):
    value = event.get(key)
    return value.strip() if isinstance(value, str) and value.strip() else None


def _excerpt(text, limit=80):
    line = " ".join(text.split())
    return line if len(line) <= limit else line[:limit - 1].rstrip() + "…"


def _looks_secret(text):
    """A copied text that reads like a password or key: shown without its content."""
    word = text.strip()
    return (len(word) >= 16 and not any(c.isspace() for c in word)
            and any(c.isdigit() for c in word) and any(c.isalpha() for c in word))


# Marks an editor puts around a window title while a document has unsaved changes.
UNSAVED = re.compile(r"^(?:[*•●]\s*)|(?:\s*(?:\*|•|●|\(modified\)|\[modified\]))$")


def _plain_title(title):
    """A window title without the unsaved-changes marks that come and go while one types."""
    if not title:
        return title
    return UNSAVED.sub("", title).strip() or title


def _place_title(app, title):
    if title and app and app.casefold() not in title.casefold():
        return f"{app} — {title}"
    return title or app or "another window"


def _short_url(url):
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return url
    if not parts.netloc:
        return url
    host = parts.netloc[4:] if parts.netloc.startswith("www.") else parts.netloc
    path = parts.path.rstrip("/")
    return _excerpt(host + path, 60)


def _parts_text(parts):
    return "".join(f"“{text}”" if quoted else text for quoted, text in parts)


def derive_steps(events, frames_dir=None):
    """Turns a recording's event lines into readable steps, each with the frames kept after it.

    Pure and deterministic: the same events give the same review. A step is a dict with "kind"
    (start, switch, go, select, click, type, copy, say), "t" (seconds since 1970), "at" (seconds
    since the first event), "parts" (list of [quoted, text] pairs: the sentence, quoted pieces
    being names the user saw), "text" (the sentence as plain text), optional "detail", "app",
    and "frames" (names of frame files kept after it, at most FRAMES_PER_STEP: the first, a
    middle one, the last) with "frame_count". A frame counts only when it lies in frames_dir
    (when that is given). Speech steps get no frames: what was said goes beside what was done."""
    timed = [e for e in events if isinstance(e, dict) and e.get("type") in (
        "frame", "click", "state", "speech", "warning", "error", "started")]
    ordered = sorted(timed, key=lambda e: _time(e) or 0)
    times = [_time(e) for e in ordered if _time(e) is not None]
    first_t = times[0] if times else 0
    steps, frames, notes, apps, said = [], [], [], [], []
    place = None  # (app, title, url, workbook, sheet)
    selection = None
    visited = set()
    fields = {}  # (app, field name) -> the value last seen in it
    counts = {"clicks": 0, "states": 0, "frames": 0, "speech": 0}
    wanted = os.path.normpath(frames_dir) if frames_dir else None

    def when(event):
        t = _time(event)
        return first_t if t is None else t

    def add(kind, event, parts, detail=None, app=None, **extra):
        step = {"kind": kind, "t": when(event), "at": round(max(0.0, when(event) - first_t), 1),
                "parts": [[q, s] for q, s in parts], "text": _parts_text(parts)}
        if detail:
            step["detail"] = detail
        if app:
            step["app"] = app
        step.update(extra)
        steps.append(step)
        return step

    def last_done():
        """The last step that is not speech: what the user said goes beside what was done."""
        return next((s for s in reversed(steps) if s["kind"] != "say"), None)

    def typed(event, app, name, value):
        field = [app or "", name]
        last = last_done()
        parts = [(False, "Typed in "), (True, name)] if name else [(False, "Typed in a text field")]
        detail = _excerpt(value) if value else "cleared the field"
        if last and last.get("field") == field and last["kind"] in ("click", "type"):
            last.update(kind="type", parts=[[q, s] for q, s in parts], text=_parts_text(parts),
                        detail=detail)
            return
        add("type", event, parts, detail, app, field=field)

    for event in ordered:
        kind = event.get("type")
        app = _text(event, "app")
        if app == "?":
            app = None
        if app and app not in apps:
            apps.append(app)
        if kind == "frame":
            path = event.get("path")
            if isinstance(path, str) and path:
                counts["frames"] += 1
                if wanted is None or os.path.normpath(os.path.dirname(path)) == wanted:
                    frames.append((when(event), os.path.basename(path)))
        elif kind in ("warning", "error"):
            text = _text(event, kind)
            if text and text not in notes:
                notes.append(text)
        elif kind == "speech":
            text = _text(event, "text")
            if not text:
                continue
            counts["speech"] += 1
            said.append(text)
            last = steps[-1] if steps else None
            if last and last["kind"] == "say" and when(event) - last["t_end"] <= SPEECH_JOIN:
                last["said"] = last["said"] + " " + text
                last["parts"] = [[False, "Said "], [True, last["said"]]]
                last["text"] = _parts_text(last["parts"])
                last["t_end"] = when(event)
            else:
                add("say", event, [(False, "Said "), (True, text)], said=text, t_end=when(event))
        elif kind == "click":
            counts["clicks"] += 1
            role = _text(event, "role")
            target = next((_text(event, k) for k in ("label", "title", "description")
                           if _text(event, k)), None)
            if role in TEXT_ROLES and target and target == _text(event, "value"):
                target = None  # a field without a name is labelled by its content
            if not target and role not in TEXT_ROLES:
                target = _text(event, "value")
            verb = "Right-clicked" if event.get("action") == "right-click" else "Clicked"
            detail_bits = []
            word = ROLE_WORDS.get(role or "")
            if role in TEXT_ROLES:
                parts = ([(False, f"{verb} the "), (True, target), (False, " field")] if target
                         else [(False, f"{verb} a text field")])
                field = [app or "", target] if target else None
                if field:
                    fields[tuple(field)] = _text(event, "value") or ""
            else:
                parts = [(False, f"{verb} "), (True, target)] if target else None
                field = None
                if word and target:
                    detail_bits.append(word)
            if parts is None:
                parent = _text(event, "parent_label")
                parts = ([(False, f"{verb} in "), (True, parent)] if parent else
                         [(False, f"{verb} {'on a ' + word if word else 'somewhere'}")])
            elif _text(event, "parent_label") and _text(event, "parent_label") != target:
                detail_bits.append("in " + "“" + _text(event, "parent_label") + "”")
            if app:
                parts = parts + [(False, " in "), (True, app)]
            extra = {"field": field} if field else {}
            if isinstance(event.get("x"), int) and isinstance(event.get("y"), int):
                extra["point"] = [event["x"], event["y"]]
            add("click", event, parts, " · ".join(detail_bits) or None, app, **extra)
        elif kind == "state":
            counts["states"] += 1
            title = _plain_title(_text(event, "page_title"))
            url = _text(event, "url")
            workbook, sheet = _text(event, "workbook"), _text(event, "sheet")
            here = (app, title, url, workbook, sheet)
            if (place is not None and here != place and url and here[0] == place[0]
                    and here[2:] == place[2:]):
                place = here  # the same page retitled itself (a counter, a status): no move
            if here != place:
                same_app = place is not None and place[0] == app
                where = _place_title(app, workbook + (f" — {sheet}" if sheet else "")
                                     if workbook else title)
                last = last_done()
                if place is None and not steps:
                    parts, step_kind = [(False, "Started in "), (True, where)], "start"
                elif same_app and title == place[1] and url and url != place[2]:
                    parts, step_kind = [(False, "Went to "), (True, _short_url(url))], "go"
                elif here in visited:
                    parts, step_kind = [(False, "Switched back to "), (True, where)], "switch"
                else:
                    parts, step_kind = [(False, "Switched to "), (True, where)], "switch"
                detail = _short_url(url) if url and step_kind != "go" else None
                if (last and last["kind"] in ("start", "switch", "go") and same_app and
                        when(event) - last["t"] <= SWITCH_SETTLE):
                    # A window still settling (a page loading, a title filling in): one step.
                    if last["kind"] == "start":
                        parts = [(False, "Started in "), (True, where)]
                    last.update(parts=[[q, s] for q, s in parts], text=_parts_text(parts))
                    last.pop("detail", None)
                    if detail:
                        last["detail"] = detail
                else:
                    add(step_kind, event, parts, detail, app)
                place = here
                visited.add(here)
                selection = _text(event, "selection")
            elif workbook and _text(event, "selection") and _text(event, "selection") != selection:
                selection = _text(event, "selection")
                add("select", event, [(False, "Selected "), (True, selection)] +
                    ([(False, " in "), (True, sheet)] if sheet else []), None, app)
            focus_role = _text(event, "focus_role")
            if focus_role in TEXT_ROLES:
                name = _text(event, "focus_title") or ""
                key = (app or "", name)
                value = event.get("focus_value") if isinstance(event.get("focus_value"),
                                                               str) else ""
                last = last_done()
                clicked = (last is not None and last["kind"] == "click" and last.get("field")
                           and last["field"][0] == (app or "") and not name)
                if clicked:
                    key = tuple(last["field"])
                    name = key[1]
                if key in fields and fields[key] != value:
                    typed(event, app, name, value)
                fields[key] = value
            clip = event.get("clipboard")
            if isinstance(clip, str) and clip.strip():
                add("copy", event, [(False, "Copied text")] +
                    ([(False, " in "), (True, app)] if app else []),
                    None if _looks_secret(clip) else "“" + _excerpt(clip, 60) + "”", app)

    # Each frame goes to the last step (not speech) taken before it; frames before the first
    # step belong to the first one.
    doing = [s for s in steps if s["kind"] != "say"]
    buckets = [[] for _ in doing]
    at = 0
    for t, name in frames:
        while at + 1 < len(doing) and doing[at + 1]["t"] <= t:
            at += 1
        if doing:
            buckets[at].append(name)
    for step, names in zip(doing, buckets):
        chosen = []
        for index in (0, len(names) // 2, len(names) - 1):
            if names and names[index] not in chosen:
                chosen.append(names[index])
        step["frames"] = chosen[:FRAMES_PER_STEP]
        step["frame_count"] = len(names)
    for step in steps:
        step.pop("t_end", None)
        step.pop("said", None)
        if step["kind"] == "say":
            step["frames"], step["frame_count"] = [], 0

    duration = round(times[-1] - first_t, 1) if times else 0
    return {
        "name": "Task in " + ", ".join(apps[:3]) if apps else "Recorded task",
        "apps": apps,
        "started": first_t if times else None,
        "duration": duration,
        "steps": steps,
        "said": said,
        "notes": notes,
        "counts": counts,
    }


def session_paths(session_id):
    sessions = os.path.join(HOME, "capture", "sessions")
    return [os.path.join(sessions, f"{session_id}{suffix}")
            for suffix in (".jsonl", ".clicks.jsonl", ".audio.jsonl")]


def read_events(paths):
    events = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    try:
                        event = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(event, dict):
                        events.append(event)
        except OSError:
            continue
    return events


# The events of sessions processed without session files (an imported session folder), so that
# their review can be shown as well; only the latest few are kept.
PROCESSED = {}
PROCESSED_KEEP = 4


def remember_events(session_id, events):
    PROCESSED.pop(session_id, None)
    PROCESSED[session_id] = list(events)
    while len(PROCESSED) > PROCESSED_KEEP:
        PROCESSED.pop(next(iter(PROCESSED)))


def review_of(session_id):
    """The readable review of one session, or None when there is no such session."""
    if not SESSION_ID.fullmatch(session_id or ""):
        return None
    paths = [p for p in session_paths(session_id) if os.path.isfile(p)]
    if paths:
        events = read_events(paths)
    elif session_id in PROCESSED:
        events = PROCESSED[session_id]
    else:
        return None
    frames_dir = os.path.join(HOME, "webapp", "recordings", session_id, "frames")
    review = derive_steps(events, frames_dir)
    review["session"] = session_id
    review["workflow"] = f"screen-{session_id}"
    return review


def confined_file(root, *parts):
    """The real path of root/parts... when it is a regular file inside root, else None.

    Each part must be a plain name (no separator, not "." or ".."), and the resolved path, with
    every link followed, must still lie inside root's own real path."""
    for part in parts:
        if (not isinstance(part, str) or not part or part in (".", "..") or "/" in part
                or "\0" in part or os.sep in part):
            return None
    base = os.path.realpath(root)
    path = os.path.realpath(os.path.join(base, *parts))
    try:
        if os.path.commonpath([base, path]) != base:
            return None
    except ValueError:
        return None
    return path if os.path.isfile(path) else None


def frame_file(session_id, name):
    """The file of one kept frame of a session, confined to the data folder."""
    if not SESSION_ID.fullmatch(session_id or "") or not FRAME_NAME.fullmatch(name or ""):
        return None
    return confined_file(HOME, "webapp", "recordings", session_id, "frames", name)


def _size(path):
    try:
        if os.path.islink(path) or not os.path.isdir(path):
            return os.lstat(path).st_size if os.path.lexists(path) else 0
        total = 0
        for folder, _, names in os.walk(path):
            for name in names:
                try:
                    total += os.lstat(os.path.join(folder, name)).st_size
                except OSError:
                    pass
        return total
    except OSError:
        return 0


def list_sessions():
    """The recorded sessions, newest first: id, date (seconds since 1970), bytes, frames."""
    sessions = os.path.join(HOME, "capture", "sessions")
    recordings = os.path.join(HOME, "webapp", "recordings")
    try:
        names = os.listdir(sessions)
    except OSError:
        return []
    try:
        entries = os.listdir(recordings)
    except OSError:
        entries = []
    state = HUB.snapshot()
    rows = []
    for name in names:
        if not name.endswith(".jsonl") or name.endswith((".clicks.jsonl", ".audio.jsonl")):
            continue
        session_id = name[:-len(".jsonl")]
        try:
            date = os.stat(os.path.join(sessions, name)).st_mtime
        except OSError:
            date = 0
        size = sum(_size(p) for p in session_paths(session_id))
        own = [e for e in entries if e == session_id or e.startswith((session_id + ".",
                                                                      session_id + "_"))]
        size += sum(_size(os.path.join(recordings, e)) for e in own)
        try:
            frames = len(os.listdir(os.path.join(recordings, session_id, "frames")))
        except OSError:
            frames = 0
        rows.append({"id": session_id, "date": date, "bytes": size, "frames": frames,
                     "in_use": state.get("session") == session_id and state.get("phase") in (
                         "recording", "processing", "paused")})
    rows.sort(key=lambda row: row["date"], reverse=True)
    return rows


def store_bundles(bundles):
    path = os.path.join(HOME, "out", "screen.bundles.json")
    existing = []
    try:
        with open(path, encoding="utf-8") as f:
            loaded = json.load(f)
        if isinstance(loaded, list):
            existing = [b for b in loaded if isinstance(b, dict)]
    except (OSError, ValueError):
        pass
    ids = {b.get("id") for b in bundles}
    kept = [b for b in existing if b.get("id") not in ids]
    write_json_atomic(path, kept + bundles)


def process(session_id, events):
    """Runs the processing stages and ends in review (or idle on an internal failure)."""
    if HUB.snapshot()["phase"] != "processing":
        HUB.replace(phase="processing", starting=False, started=None, stage=STAGES[0])
    if not os.path.isfile(session_paths(session_id)[0]):
        remember_events(session_id, events)
    try:
        for key in STAGES:
            HUB.stage(key)
            time.sleep(stage_delay())
        understood, bundles, problem = build_review(session_id, events)
        if problem:
            HUB.replace(phase="review", stage=None, bundles=[], understood_error=problem)
            return
        store_bundles(bundles)
        HUB.replace(phase="review", stage=None, understood=understood, bundles=bundles)
    except Exception as error:  # a bug here must not leave the phase stuck in processing
        log(f"processing failed: {error!r}")
        HUB.replace(phase="idle", stage=None, error=f"processing failed: {error}")


class Recorder:
    """One recording at a time, driven over the control socket."""

    def __init__(self):
        self.lock = threading.Lock()
        self.conn = None
        self.files = None
        self.first_reply = None

    def busy(self):
        return HUB.snapshot()["phase"] in ("recording", "processing")

    def start(self, display):
        with self.lock:
            if self.busy():
                return 409, {"error": "a recording is already running"}
            if not HOST_SOCKET:
                return 503, {"error": "the recorder is not available (no control socket)"}
            session_id = time.strftime("%Y%m%d-%H%M%S", time.gmtime()) + "-" + secrets.token_hex(2)
            files = SessionFiles(session_id)
            try:
                conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                conn.settimeout(3)
                conn.connect(HOST_SOCKET)
                conn.settimeout(None)
                command = {"token": TOKEN, "cmd": "start", "frames_dir": files.frames_dir,
                           "audio_dir": files.audio_dir, "display": display}
                conn.sendall((json.dumps(command) + "\n").encode())
            except OSError as error:
                files.discard()
                return 503, {"error": f"could not reach the recorder: {error.strerror or error}"}
            self.conn, self.files = conn, files
            self.first_reply = queue.Queue()
            HUB.replace(phase="recording", starting=True, started=None, captured=0,
                        session=session_id, stage=None)
            threading.Thread(target=self._read, args=(conn, files, self.first_reply),
                             daemon=True).start()
            replies = self.first_reply
        # A start failure normally comes back at once; a slow start is accepted and its
        # progress follows on the event stream.
        try:
            reply = replies.get(timeout=2.5)
        except queue.Empty:
            return 200, {"ok": True, "session": session_id}
        if reply.get("type") == "error":
            return 500, {"error": reply.get("error") or "the recorder did not start"}
        return 200, {"ok": True, "session": session_id}

    def stop(self):
        with self.lock:
            if self.conn is None or HUB.snapshot()["phase"] != "recording":
                return 409, {"error": "nothing is being recorded"}
            try:
                self.conn.sendall(b'{"cmd":"stop"}\n')
            except OSError:
                pass  # the reader sees the closed connection and finishes the recording
            HUB.replace(phase="processing", starting=False, started=None, stage=STAGES[0])
        return 200, {"ok": True}

    def _read(self, conn, files, first_reply):
        first = True
        failed = None
        try:
            for raw in conn.makefile("rb"):
                try:
                    event = json.loads(raw)
                except ValueError:
                    continue
                if not isinstance(event, dict):
                    continue
                if first:
                    first_reply.put(event)
                    first = False
                kind = event.get("type")
                if kind == "error" and event.get("fatal"):
                    failed = event.get("error") or "the recorder did not start"
                    break
                if kind == "done":
                    files.add({"type": "done", "t": time.time(), "verify": event.get("verify")})
                    break
                if kind in ("started", "frame", "click", "state", "speech", "warning", "error"):
                    files.add(event)
                if kind == "started":
                    started = event.get("t")
                    HUB.update(starting=False,
                               started=started if isinstance(started, (int, float)) else time.time())
                elif kind == "frame":
                    HUB.update(captured=HUB.snapshot()["captured"] + 1)
        except OSError as error:
            log(f"recorder connection broke: {error}")
        finally:
            files.close()
            conn.close()
            if first:
                first_reply.put({})
            with self.lock:
                if self.conn is conn:
                    self.conn = None
        if failed:
            files.discard()
            log(f"recorder did not start: {failed}")
            HUB.replace(phase="idle", starting=False, started=None, error=failed)
            return
        process(files.id, files.events)


RECORDER = Recorder()


def import_bundle(body):
    bundle, session_dir = body.get("bundle"), body.get("session_dir")
    if session_dir is not None:
        if not isinstance(session_dir, str) or not os.path.isabs(session_dir):
            return 400, {"error": "session_dir must be an absolute path"}
        if not os.path.isdir(session_dir):
            return 400, {"error": f"no such session folder: {session_dir}"}
        events = []
        for name in sorted(os.listdir(session_dir)):
            if not name.endswith(".jsonl"):
                continue
            try:
                with open(os.path.join(session_dir, name), encoding="utf-8") as f:
                    for line in f:
                        try:
                            event = json.loads(line)
                        except ValueError:
                            continue
                        if isinstance(event, dict):
                            events.append(event)
            except OSError:
                continue
        if not events:
            return 400, {"error": f"no recorded events in {session_dir}"}
        session_id = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(session_dir.rstrip("/")))
        threading.Thread(target=process, args=(session_id, events), daemon=True).start()
        return 200, {"ok": True}
    if bundle is None:
        return 400, {"error": "nothing to import: give bundle or session_dir"}
    bundles = bundle if isinstance(bundle, list) else [bundle]
    if not bundles or not all(isinstance(b, dict) for b in bundles):
        return 400, {"error": "the bundle is not a workflow bundle"}
    source = body.get("source") if isinstance(body.get("source"), str) else "import"

    def finish():
        HUB.replace(phase="processing", stage=STAGES[0])
        time.sleep(stage_delay())
        store_bundles([dict(b, id=b.get("id") or f"import-{secrets.token_hex(4)}")
                       for b in bundles])
        HUB.replace(phase="review", stage=None, bundles=bundles,
                    understood={"imported": source})

    if RECORDER.busy():
        return 409, {"error": "a recording is being made or processed"}
    threading.Thread(target=finish, daemon=True).start()
    return 200, {"ok": True}


def oauth_location(query):
    params = urllib.parse.parse_qs(query)
    first = lambda key: (params.get(key) or [""])[0]
    vendor = first("vendor") or first("state")
    if first("error"):
        ok, message = "0", first("error_description") or first("error")
    elif first("code"):
        ok, message = "1", ""
    else:
        ok, message = "0", "the sign-in returned no code"
    items = {"ok": ok}
    if vendor:
        items["vendor"] = vendor
    if message:
        items["message"] = message
    return "vuvuvuv://oauth?" + urllib.parse.urlencode(items, quote_via=urllib.parse.quote)


def page_html():
    with open(os.path.join(HERE, "index.html"), encoding="utf-8") as f:
        page = f.read()
    # The page's cookie is HttpOnly; the script gets the token from the page it was served in.
    return page.replace("{{TOKEN}}", html.escape(TOKEN, quote=True))


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "VelkoPipeline/1"

    def log_message(self, fmt, *args):
        pass  # one line per command is logged where it is handled

    def token_ok(self, allow_cookie):
        given = self.headers.get("X-Velko-Token")
        if given is None and allow_cookie:
            try:
                cookie = SimpleCookie(self.headers.get("Cookie") or "")
            except CookieError:
                cookie = {}
            if "velko_token" in cookie:
                given = cookie["velko_token"].value
        return bool(TOKEN) and given is not None and hmac.compare_digest(given.encode(),
                                                                         TOKEN.encode())

    def send(self, status, body=None, content_type="application/json", headers=(),
             cache="no-store"):
        data = (json.dumps(body, separators=(",", ":")).encode() if content_type ==
                "application/json" else body) if body is not None else b""
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", cache)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = 0
        raw = self.rfile.read(length) if length > 0 else b"{}"
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            return None
        return body if isinstance(body, dict) else None

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path == "/oauth/callback":
            return self.send(302, {}, headers=[("Location", oauth_location(url.query))])
        if path.startswith("/api/"):
            if not self.token_ok(allow_cookie=False):
                return self.send(401, {"error": "unauthorized"})
            if path == "/api/status":
                return self.send(200, {"state": HUB.snapshot(), "caps": {"backend": CAPTURE}})
            if path == "/api/stream":
                return self.stream()
            if path == "/api/sessions":
                return self.send(200, {"sessions": list_sessions()})
            if path == "/api/review":
                return self.review(url.query)
            if path.startswith("/api/frames/"):
                return self.frame(path[len("/api/frames/"):])
            return self.send(404, {"error": "not found"})
        if path == "/" or path == "/index.html" or path.startswith("/assets/"):
            if not self.token_ok(allow_cookie=True):
                return self.send(401, b"unauthorized\n", "text/plain; charset=utf-8")
            if path.startswith("/assets/"):
                return self.asset(path[len("/assets/"):])
            return self.send(200, page_html().encode(), "text/html; charset=utf-8")
        return self.send(404, {"error": "not found"})

    def asset(self, name):
        if not re.fullmatch(r"[A-Za-z0-9_-][A-Za-z0-9._-]*", name):
            return self.send(404, {"error": "not found"})
        types = {".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml"}
        kind = types.get(os.path.splitext(name)[1])
        try:
            with open(os.path.join(HERE, "assets", name), "rb") as f:
                data = f.read()
        except OSError:
            kind = None
        if kind is None:
            return self.send(404, {"error": "not found"})
        return self.send(200, data, f"{kind}; charset=utf-8")

    def review(self, query):
        params = urllib.parse.parse_qs(query)
        session_id = (params.get("session") or [""])[0]
        if not session_id:
            state = HUB.snapshot()
            session_id = state.get("session") or next(
                (row["id"] for row in list_sessions()), "")
            if not session_id:
                return self.send(404, {"error": "nothing has been recorded yet"})
        if not SESSION_ID.fullmatch(session_id):
            return self.send(400, {"error": "not a recording's name"})
        review = review_of(session_id)
        if review is None:
            return self.send(404, {"error": "no such recording"})
        return self.send(200, review)

    def frame(self, rest):
        session_id, _, name = rest.partition("/")
        path = frame_file(session_id, name)
        if path is None:
            return self.send(404, {"error": "not found"})
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return self.send(404, {"error": "not found"})
        kind = FRAME_TYPES.get(os.path.splitext(name)[1].lower(), "application/octet-stream")
        # A kept frame never changes under its name.
        return self.send(200, data, kind, cache="private, max-age=86400")

    def stream(self):
        events = HUB.subscribe()
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.flush()
            while True:
                try:
                    line = events.get(timeout=15)
                    self.wfile.write(f"data: {line}\n\n".encode())
                except queue.Empty:
                    self.wfile.write(b": keep-alive\n\n")
                self.wfile.flush()
        except OSError:
            pass
        finally:
            HUB.unsubscribe(events)

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        if not path.startswith("/api/"):
            return self.send(404, {"error": "not found"})
        if not self.token_ok(allow_cookie=False):
            return self.send(401, {"error": "unauthorized"})
        body = self.read_body()
        if body is None:
            return self.send(400, {"error": "the body is not a JSON object"})
        if path == "/api/record/start":
            display = body.get("display", 1)
            if not isinstance(display, int) or isinstance(display, bool):
                display = 1
            status, answer = RECORDER.start(display)
            log(f"record start: {status} {answer.get('error', '')}".rstrip())
            return self.send(status, answer)
        if path == "/api/record/stop":
            status, answer = RECORDER.stop()
            log(f"record stop: {status}")
            return self.send(status, answer)
        if path == "/api/run/stop":
            with HUB.lock:
                runs = HUB.state["runs"]
            stopped = {rid: dict(run, state="stopped") for rid, run in runs.items()
                       if run.get("state") in ("installing", "running")}
            if stopped:
                HUB.update(runs=dict(runs, **stopped))
            return self.send(200, {"ok": True, "stopped": len(stopped)})
        if path == "/api/schedules/tick":
            reason = body.get("reason") if isinstance(body.get("reason"), str) else "tick"
            log(f"schedules: tick ({reason})")
            return self.send(200, {"ok": True})
        if path == "/api/schedules/pause-all":
            paused = body.get("paused")
            if not isinstance(paused, bool):
                return self.send(400, {"error": "paused must be true or false"})
            HUB.update(schedules_paused=paused)
            return self.send(200, {"ok": True, "paused": paused})
        if path == "/api/import":
            status, answer = import_bundle(body)
            log(f"import: {status} {answer.get('error', '')}".rstrip())
            return self.send(status, answer)
        return self.send(404, {"error": "not found"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def bind():
    try:
        port = int(os.environ.get("PORT", "0"))
    except ValueError:
        port = 0
    try:
        return Server(("127.0.0.1", port), Handler)
    except OSError as error:
        if port == 0:
            raise
        log(f"port {port} is taken ({error.strerror}); using a free one")
        return Server(("127.0.0.1", 0), Handler)


def watch_parent():
    """Ends the server once the application that started it is gone."""
    try:
        parent = int(os.environ.get("VELKO_PARENT_PID", ""))
    except ValueError:
        return
    if parent <= 1:
        return
    # A process handle turns readable when the process ends: the watch sleeps until then, and a
    # later process given the same number cannot pass for the application.
    try:
        handle = os.pidfd_open(parent)
    except ProcessLookupError:
        parent_gone()
    except (AttributeError, OSError):
        handle = None
    if handle is not None:
        select.select([handle], [], [])
        parent_gone()
    adopted_from = os.getppid()
    while True:
        time.sleep(0.5)
        try:
            os.kill(parent, 0)
            alive = True
        except ProcessLookupError:
            alive = False
        except PermissionError:
            alive = True
        if not alive or (adopted_from == parent and os.getppid() != parent):
            parent_gone()


def parent_gone():
    log("the application is gone; stopping")
    os._exit(0)


def main():
    if not TOKEN:
        log("VELKO_UI_TOKEN is not set; every request will be refused")
    server = bind()
    threading.Thread(target=watch_parent, daemon=True).start()
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    # Requests wake the loop as they come; its timeout serves only shutdown(), which nothing here
    # calls, so a waiting server need not wake up for it.
    try:
        server.serve_forever(poll_interval=30)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
