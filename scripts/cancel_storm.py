#!/usr/bin/env python3
"""Cancel storm: prompts cancelled at random moments in every front end.

Each prompt makes the model call either `bash` (a long `sleep`) or the
`Agent` tool, whose sub-agent (a thread, or a process with its own engine)
calls `bash` in turn; the server's turns run no sub-agents, so its prompts
are all shell calls. The prompt is cancelled at a random moment while that
runs, through headless (`cancel_agent`), ACP (`cancel`) or the server
(`POST /sessions/ID/cancel`). Afterwards:

- no process started for the storm is left: every `sleep` has a length
  of its own that its command line (and its shell's) shows, and each front
  end's process tree and process group must be empty once it has ended;
- every session is well-formed: the session files the front ends wrote
  parse, and every conversation ends in a consistent state (each tool call
  answered by a result, nothing after a dangling call); the server's
  sessions are read back over HTTP and from its store.

The model is played by a small stand-in here that answers by what the
request holds, so cancels landing at any moment never put its replies out
of order: a prompt naming a shape gets that shape's tool call, a sub-agent's
task gets a `bash` call, and a request whose last message is a tool result
gets a short closing answer.

    scripts/cancel_storm.py [--prompts N] [--tarvik PATH] [--seed S]

Prints a table front end -> prompts, cancelled, leftovers, bad sessions;
exits 1 on any leftover process or bad session.
"""

import argparse
import glob
import http.client
import http.server
import json
import os
import random
import re
import select
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

# Sleeps of the storm last 301.<run><prompt> seconds: a length no test uses.
SLEEP = 301


# ---------------------------------------------------------------- the model

def frame(kind, data):
    return f"event: {kind}\ndata: {json.dumps(data, separators=(',', ':'))}\n\n".encode()


def usage():
    return {"input_tokens": 10, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0, "output_tokens": 5}


def user_texts(message):
    content = message.get("content")
    if isinstance(content, str):
        return [content]
    return [b.get("text", "") for b in content or [] if isinstance(b, dict) and b.get("type") == "text"]


def prompt_marker(text, marker):
    """The prompt's own sleep length, "mark=<length>" in its text."""
    at = text.rfind("mark=")
    if at < 0:
        return marker
    return text[at + 5:].split()[0].rstrip(".")


def decide(body, marker):
    """The reply's content blocks for a request body."""
    messages = body.get("messages") or []
    last = messages[-1] if messages else {}
    content = last.get("content")
    if isinstance(content, list) and any(isinstance(b, dict) and b.get("type") == "tool_result" for b in content):
        return [{"type": "text", "text": "Stopped waiting."}]
    # The latest prompt decides (a conversation holds the earlier ones too).
    text = ""
    for m in reversed(messages):
        if m.get("role") == "user" and any(t.strip() for t in user_texts(m)):
            text = " ".join(user_texts(m))
            break
    mark = prompt_marker(text, marker)
    sleep = {"type": "tool_use", "id": f"toolu_{random.randrange(1 << 40):x}", "name": "bash",
             "input": {"command": f"sleep {mark}; true"}}
    if "STORM-SUB" in text:
        return [sleep]
    for shape, isolation in (("STORM-THREAD", None), ("STORM-PROCESS", "process")):
        if shape in text:
            agent_input = {"description": "Wait a while", "prompt": f"STORM-SUB: run the long command. mark={mark}"}
            if isolation:
                agent_input["isolation"] = isolation
            return [{"type": "tool_use", "id": f"toolu_{random.randrange(1 << 40):x}", "name": "Agent",
                     "input": agent_input}]
    if "STORM-SHELL" in text:
        return [sleep]
    return [{"type": "text", "text": "Nothing to do."}]


class Model(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, marker):
        super().__init__(("127.0.0.1", 0), ModelHandler)
        self.marker = marker
        self.requests = 0

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class ModelHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def send_json(self, status, data):
        body = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.split("?")[0].endswith("/ai/models"):
            self.send_json(200, {"data": [{"id": "tarvik-beta", "type": "model", "display_name": "Tarvik Beta"}]})
        else:
            self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "Not Found"}})

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        if not self.path.split("?")[0].endswith("/v1/messages"):
            self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "Not Found"}})
            return
        try:
            body = json.loads(raw)
        except ValueError:
            self.send_json(400, {"type": "error", "error": {"type": "invalid_request_error", "message": "bad json"}})
            return
        self.server.requests += 1
        blocks = decide(body, self.server.marker)
        stop = "tool_use" if any(b["type"] == "tool_use" for b in blocks) else "end_turn"
        message = {"id": f"msg_{random.randrange(1 << 40):x}", "type": "message", "role": "assistant",
                   "content": [], "model": body.get("model", "tarvik-beta"), "stop_reason": None,
                   "stop_sequence": None, "usage": usage()}
        if not body.get("stream"):
            message["content"] = blocks
            message["stop_reason"] = stop
            self.send_json(200, message)
            return
        frames = [frame("message_start", {"type": "message_start", "message": message})]
        for i, b in enumerate(blocks):
            if b["type"] == "text":
                start = {"type": "text", "text": ""}
                delta = {"type": "text_delta", "text": b["text"]}
            else:
                start = {"type": "tool_use", "id": b["id"], "name": b["name"], "input": {}}
                delta = {"type": "input_json_delta", "partial_json": json.dumps(b["input"])}
            frames.append(frame("content_block_start", {"type": "content_block_start", "index": i,
                                                        "content_block": start}))
            frames.append(frame("content_block_delta", {"type": "content_block_delta", "index": i, "delta": delta}))
            frames.append(frame("content_block_stop", {"type": "content_block_stop", "index": i}))
        frames.append(frame("message_delta", {"type": "message_delta",
                                              "delta": {"stop_reason": stop, "stop_sequence": None},
                                              "usage": usage()}))
        frames.append(frame("message_stop", {"type": "message_stop"}))
        payload = b"".join(frames)
        try:
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except OSError:
            pass


# ---------------------------------------------------------------- processes

def descendants(pid):
    """Every live process below `pid`."""
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                text = f.read()
        except OSError:
            continue
        rest = text[text.rfind(")") + 2:].split()
        if rest[0] == "Z":
            continue
        children.setdefault(int(rest[1]), []).append(int(stat.split("/")[2]))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def marked(marker):
    """Live processes whose command line holds the storm's marker."""
    found = []
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as f:
                text = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(cmdline.replace("cmdline", "stat")) as f:
                state = f.read()
        except OSError:
            continue
        if marker in text and state[state.rfind(")") + 2] != "Z" and "cancel_storm" not in text:
            found.append((int(cmdline.split("/")[2]), text.strip()))
    return found


def wait_for_marked(marker, present, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if bool(marked(marker)) == present:
            return True
        time.sleep(0.02)
    return False


class LineProcess:
    """A front end on pipes, read line by line as JSON."""

    def __init__(self, argv, cwd, env):
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.buffer = b""
        self.lines = []
        self.err = bytearray()
        threading.Thread(target=self._drain_err, daemon=True).start()

    def _drain_err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self.err += chunk

    def send(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        self.proc.stdin.flush()

    def until(self, pred, timeout):
        """The first new message satisfying `pred`, or None."""
        deadline = time.monotonic() + timeout
        while True:
            while self.lines:
                msg = self.lines.pop(0)
                if pred(msg):
                    return msg
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.1))
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                try:
                    self.lines.append(json.loads(line))
                except ValueError:
                    self.lines.append({"unparsed": line.decode(errors="replace")})

    def close(self, timeout=20):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None


# ---------------------------------------------------------------- sessions

def conversation_problems(messages):
    """A conversation must answer each tool call before anything else."""
    problems = []
    pending = set()
    for i, message in enumerate(messages):
        blocks = message.get("content") or message.get("blocks") or []
        if isinstance(blocks, str):
            blocks = []
        role = message.get("role")
        results = {b.get("tool_use_id") for b in blocks if isinstance(b, dict) and b.get("type") == "tool_result"}
        if pending and not pending <= results:
            problems.append(f"message {i} ({role}) comes before the result of {sorted(pending - results)}")
        pending -= results
        pending |= {b.get("id") for b in blocks if isinstance(b, dict) and b.get("type") == "tool_use"}
    return problems


def session_file_problems(root):
    """Every JSON session file under `root` parses and is consistent."""
    problems = []
    for path in glob.glob(os.path.join(root, "**", "*.json"), recursive=True):
        try:
            with open(path) as f:
                doc = json.load(f)
        except (OSError, ValueError) as e:
            problems.append(f"{path}: {e}")
            continue
        if isinstance(doc, dict) and isinstance(doc.get("messages"), list):
            problems += [f"{path}: {p}" for p in conversation_problems(doc["messages"])]
    return problems


# ---------------------------------------------------------------- front ends

SHAPES = ["STORM-SHELL", "STORM-THREAD", "STORM-PROCESS"]


def cancel_delay(rng):
    return rng.uniform(0.0, 1.5)


def prompt_mark(marker, n):
    return f"{marker}{n:03d}"


def before_cancel(marker, n, rng):
    # Somewhere during the call: mostly once its command runs (while the
    # shell or the sub-agent waits on it), else before it started.
    if rng.random() < 0.7:
        wait_for_marked(prompt_mark(marker, n), True, 10)
    time.sleep(cancel_delay(rng))


def after_cancel(name, marker, n, shape, report):
    """A cancelled shell call must be gone. A sub-agent runs in the
    background, beyond its prompt, so it is only counted here; it must be
    gone once the front end ends."""
    if wait_for_marked(prompt_mark(marker, n), False, 10 if shape == "STORM-SHELL" else 1):
        return
    if shape == "STORM-SHELL":
        report["problems"].append(f"{name} prompt {n}: the shell call outlived its cancel: "
                                  f"{[p for p, _ in marked(prompt_mark(marker, n))]}")
    else:
        report["background"] += 1


def run_headless(args, env, work, marker, prompts, rng, report):
    ui = LineProcess([args.tarvik, "--headless", "--permission-mode", "danger-full-access"], work, env)
    for n in range(prompts):
        shape = SHAPES[n % len(SHAPES)]
        ui.send({"type": "submit_prompt", "text": f"{shape} prompt {n} mark={prompt_mark(marker, n)}"})
        primary = ui.until(lambda m: m.get("type") == "agent_status_changed" and m.get("status") == "Running",
                           20)
        if primary is None:
            report["problems"].append(f"headless prompt {n}: the run never started; {bytes(ui.err[-400:])!r}")
            break
        before_cancel(marker, n, rng)
        ui.send({"type": "cancel_agent", "agentId": primary.get("agentId")})
        report["cancelled"] += 1
        ended = ui.until(lambda m: m.get("type") in ("agent_failed", "stream_end", "agent_completed")
                         and m.get("agentId") == primary.get("agentId"), 20)
        if ended is None:
            report["problems"].append(f"headless prompt {n} ({shape}): no end after the cancel")
        after_cancel("headless", marker, n, shape, report)
    ui.send({"type": "quit"})
    status = ui.close()
    if status is None:
        report["problems"].append("headless: still running 20 s after quit")
        ui.proc.kill()
    return ui.proc.pid


def run_acp(args, env, work, marker, prompts, rng, report):
    acp = LineProcess([args.tarvik, "--acp", "--permission-mode", "danger-full-access"], work, env)
    next_id = [1]

    def request(method, params):
        rid = next_id[0]
        next_id[0] += 1
        acp.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        return rid

    init = request("initialize", {"protocolVersion": 1})
    if acp.until(lambda m: m.get("id") == init, 20) is None:
        report["problems"].append(f"acp: no answer to initialize; {bytes(acp.err[-400:])!r}")
        acp.close(5)
        return acp.proc.pid
    for n in range(prompts):
        shape = SHAPES[n % len(SHAPES)]
        rid = request("prompt", {"text": f"{shape} prompt {n} mark={prompt_mark(marker, n)}"})
        before_cancel(marker, n, rng)
        request("cancel", {})
        report["cancelled"] += 1
        answer = acp.until(lambda m: m.get("id") == rid, 20)
        if answer is None:
            report["problems"].append(f"acp prompt {n} ({shape}): no answer after the cancel")
        elif "error" in answer and "cancel" not in json.dumps(answer).lower():
            report["problems"].append(f"acp prompt {n} ({shape}): {answer}")
        after_cancel("acp", marker, n, shape, report)
    request("shutdown", {})
    acp.until(lambda m: False, 1)
    status = acp.close()
    if status is None:
        report["problems"].append("acp: still running 20 s after shutdown")
        acp.proc.kill()
    return acp.proc.pid


def http_call(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    headers = {"content-type": "application/json"} if body is not None else {}
    conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, (json.loads(data) if data.strip() else None)


def run_server(args, env, work, marker, prompts, rng, report):
    server = subprocess.Popen([args.tarvik, "--serve", "0"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    port = None
    banner = b""
    deadline = time.monotonic() + 20
    while port is None and time.monotonic() < deadline:
        ready, _, _ = select.select([server.stderr], [], [], 0.2)
        if ready:
            chunk = os.read(server.stderr.fileno(), 4096)
            if not chunk:
                break
            banner += chunk
            found = re.search(rb"running at http://127\.0\.0\.1:(\d+)", banner)
            if found:
                port = int(found.group(1))
    if port is None:
        report["problems"].append(f"server: no port in the banner: {banner[-400:]!r}")
        server.kill()
        return server.pid
    threading.Thread(target=lambda: server.stderr.read(), daemon=True).start()
    # The owner's turns call the model named by the owner's provider record.
    status, _ = http_call(port, "PUT", "/me/providers/tarvik", {"api_key": "storm-key", "base_url": env["TARVIK_BASE_URL"]})
    if status not in (200, 204):
        report["problems"].append(f"server: setting the provider answered {status}")
    ids = []
    for n in range(prompts):
        # The server's turns run no sub-agents (an Agent call is refused),
        # so every prompt there is a shell call.
        shape = "STORM-SHELL"
        status, created = http_call(port, "POST", "/sessions", {"cwd": work})
        if status != 201:
            report["problems"].append(f"server: POST /sessions answered {status}")
            break
        sid = created["session_id"]
        ids.append(sid)
        status, _ = http_call(port, "POST", f"/sessions/{sid}/message",
                              {"message": f"{shape} prompt {n} mark={prompt_mark(marker, n)}"})
        if status != 202:
            report["problems"].append(f"server prompt {n}: message answered {status}")
            continue
        before_cancel(marker, n, rng)
        status, _ = http_call(port, "POST", f"/sessions/{sid}/cancel")
        report["cancelled"] += 1
        if status not in (200, 202, 204):
            report["problems"].append(f"server prompt {n}: cancel answered {status}")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            status, row = http_call(port, "GET", f"/sessions/{sid}")
            if status == 200 and row.get("status") != "running":
                break
            time.sleep(0.05)
        else:
            report["problems"].append(f"server prompt {n} ({shape}): still running 20 s after the cancel")
        after_cancel("server", marker, n, shape, report)
    for sid in ids:
        status, row = http_call(port, "GET", f"/sessions/{sid}")
        if status != 200:
            report["problems"].append(f"server session {sid}: GET answered {status}")
            continue
        messages = (row.get("session") or {}).get("messages")
        if messages is None:
            messages = row.get("messages", [])
        problems = conversation_problems(messages)
        if row.get("status") == "running":
            problems.append("still marked running")
        report["bad_sessions"] += bool(problems)
        report["problems"] += [f"server session {sid}: {p}" for p in problems]
    server.send_signal(signal.SIGINT)
    try:
        server.wait(20)
    except subprocess.TimeoutExpired:
        report["problems"].append("server: still running 20 s after SIGINT")
        server.kill()
    return server.pid


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--prompts", type=int, default=100, help="prompts in all, shared by the front ends")
    parser.add_argument("--tarvik", default=os.path.join(root, "build", "src", "cli", "tarvik"))
    parser.add_argument("--front-ends", default="headless,acp,server")
    parser.add_argument("--seed", type=int)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    # The sleep's own length: its command line, and the shell's around it,
    # carry it, so every process the storm started can be found by it.
    marker = f"{SLEEP}.{seed % 1000000:06d}"

    model = Model(marker)
    threading.Thread(target=model.serve_forever, daemon=True).start()
    scratch = tempfile.mkdtemp(prefix="cancel-storm-")
    runners = {"headless": run_headless, "acp": run_acp, "server": run_server}
    front_ends = [f for f in args.front_ends.split(",") if f]
    rows = []
    failed = False
    started = time.monotonic()
    for i, name in enumerate(front_ends):
        prompts = args.prompts // len(front_ends) + (1 if i < args.prompts % len(front_ends) else 0)
        home = os.path.join(scratch, name, "home")
        work = os.path.join(scratch, name, "work")
        os.makedirs(home)
        os.makedirs(work)
        env = {"HOME": home, "TARVIK_CONFIG_HOME": os.path.join(home, ".tarvik"), "TARVIK_SECRET_KEY": "storm",
               "TARVIK_RELEASE_API_BASE": "http://127.0.0.1:9", "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "TARVIK_API_KEY": "storm-key", "TARVIK_AGENT_STORE": os.path.join(home, "agents")}
        for var in ("TARVIK_BASE_URL", "TARVIK_AUTH_URL", "TARVIK_ACCOUNT_API_URL", "TARVIK_BILLING_URL"):
            env[var] = model.url
        report = {"cancelled": 0, "background": 0, "bad_sessions": 0, "problems": []}
        pid = runners[name](args, env, work, marker, prompts, rng, report)
        # Whatever the front end started must be gone with it.
        time.sleep(0.3)
        left = [p for p in descendants(pid)] + [p for p, _ in marked(marker)]
        try:
            os.killpg(pid, 0)
            group_left = True
        except ProcessLookupError:
            group_left = False
        except PermissionError:
            group_left = True
        for p, text in marked(marker):
            report["problems"].append(f"{name}: left behind {p}: {text}")
        if group_left:
            report["problems"].append(f"{name}: its process group {pid} still has members")
        bad_files = session_file_problems(scratch + "/" + name)
        report["bad_sessions"] += len(bad_files)
        report["problems"] += bad_files
        for db in glob.glob(os.path.join(scratch, name, "**", "*.db"), recursive=True):
            try:
                con = sqlite3.connect(db)
                if con.execute("PRAGMA integrity_check").fetchall() != [("ok",)]:
                    report["problems"].append(f"{db}: integrity check failed")
                    report["bad_sessions"] += 1
                # Every stored conversation, of the session store and the
                # server's, read back from the file itself.
                tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")}
                for table in ("sessions", "server_sessions") if tables else ():
                    if table not in tables:
                        continue
                    for sid, text, status in con.execute(f"SELECT id, session_json, status FROM {table}"
                                                         if table == "server_sessions" else
                                                         f"SELECT session_id, session_json, status FROM {table}"):
                        try:
                            doc = json.loads(text)
                            messages = doc.get("messages", []) if isinstance(doc, dict) else doc
                            problems = conversation_problems(messages if isinstance(messages, list) else [])
                        except ValueError as e:
                            problems = [f"session_json does not parse: {e}"]
                        if status == "running":
                            problems.append("still marked running in the store")
                        report["bad_sessions"] += bool(problems)
                        report["problems"] += [f"{db} {sid}: {p}" for p in problems]
                con.close()
            except sqlite3.Error as e:
                report["problems"].append(f"{db}: {e}")
        rows.append((name, prompts, report["cancelled"], report["background"], len(set(left)) + int(group_left),
                     report["bad_sessions"], report["problems"]))
        failed = failed or bool(report["problems"])
        for p in set(left):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass

    model.shutdown()
    print(f"seed {seed}, {time.monotonic() - started:.1f} s, {model.requests} model requests")
    print(f"{'front end':<10} {'prompts':>8} {'cancelled':>10} {'sub-agent ran on':>17} {'left over':>10} "
          f"{'bad sessions':>13}")
    for name, prompts, cancelled, background, left, bad, _ in rows:
        print(f"{name:<10} {prompts:>8} {cancelled:>10} {background:>17} {left:>10} {bad:>13}")
    for name, _, _, _, _, _, problems in rows:
        for p in problems[:20]:
            print(f"  {name}: {p}")
    if args.keep or failed:
        print(f"files kept in {scratch}")
    else:
        subprocess.run(["rm", "-rf", scratch])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
