#!/usr/bin/env python3
"""A small MCP server on stdin/stdout for the client's tests.

Reads one JSON message per line and answers by the behaviour named on the
command line:
  --framing line|content-length   how replies are written (line by default)
  --record FILE                   append every byte read to FILE
  --pid-file FILE                 write our pid (and a grandchild's) there
  --grandchild                    start `sleep 300` in our process group
  --silent                        never answer anything
  --silent-on-call                answer the start, never a tools/call
  --notify-first                  send a notification and a reply to
                                  another id before each reply, all in
                                  one write (the client must keep the
                                  bytes it read past a message)
  --close-after-init              exit after answering initialize
  --huge-first-call BYTES         answer the first tools/call with a text of
                                  BYTES bytes (in the chosen framing), the
                                  later ones as usual
  --exit-on-call                  exit when a tools/call arrives
  --tools A,B                     offer tools of these names instead (an
                                  empty list: none)
  --late-first-call               leave the first tools/call unanswered
                                  and answer it ("FIRST-late") just before
                                  the reply to the next one
  --deep-on-call                  answer a tools/call with a result nested
                                  too deep to read, its id after it
Tools: echo (answers "text"), fail (isError with two texts), mixed (text,
image, text).
"""
import json
import os
import subprocess
import sys
import time

args = sys.argv[1:]


def flag(name):
    return name in args


def option(name, default=None):
    if name in args:
        return args[args.index(name) + 1]
    return default


framing = option("--framing", "line")
record = option("--record")
pid_file = option("--pid-file")
out = sys.stdout.buffer

if flag("--grandchild"):
    child = subprocess.Popen(["sleep", "300"])
    grandchild_pid = child.pid
else:
    grandchild_pid = 0
if pid_file:
    with open(pid_file, "w") as f:
        f.write(f"{os.getpid()} {grandchild_pid}\n")

TOOLS = [
    {"name": "echo", "description": "Echoes text", "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"name": "fail", "inputSchema": {"type": "object"}},
    {"name": "mixed"},
    {"description": "no name"},
]


if option("--tools") is not None:
    TOOLS = [{"name": n} for n in option("--tools").split(",") if n]


def frame(message):
    body = json.dumps(message, separators=(",", ":")).encode()
    if framing == "content-length":
        return b"Content-Length: %d\r\n\r\n" % len(body) + body
    return body + b"\n"


def send(*messages):
    out.write(b"".join(frame(m) for m in messages))
    out.flush()


def reply(request, result):
    msgs = []
    if flag("--notify-first"):
        msgs.append({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "hi"}})
        msgs.append({"jsonrpc": "2.0", "id": 99, "result": {}})
        msgs.append({"jsonrpc": "2.0", "id": request["id"], "method": "roots/list"})
    msgs.append({"jsonrpc": "2.0", "id": request["id"], "result": result})
    return msgs


def call(params):
    name = params.get("name")
    arguments = params.get("arguments") or {}
    if name == "echo":
        return {"content": [{"type": "text", "text": str(arguments.get("text", ""))}]}
    if name == "fail":
        return {"content": [{"type": "text", "text": "disk full"}, {"type": "text", "text": "try later"}], "isError": True}
    if name == "mixed":
        return {"content": [{"type": "text", "text": "a"}, {"type": "image", "data": "AAAA", "mimeType": "image/png"}, {"type": "text", "text": "b"}]}
    return {"content": [{"type": "text", "text": f"unknown tool {name}"}], "isError": True}


unanswered = []
huge_sent = False
for raw in sys.stdin.buffer:
    if record:
        with open(record, "ab") as f:
            f.write(raw)
    if flag("--silent"):
        continue
    message = json.loads(raw)
    method = message.get("method")
    if method == "initialize":
        msgs = reply(message, {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "fake", "version": "1"}})
        send(*msgs)
        if flag("--close-after-init"):
            sys.exit(0)
    elif method == "tools/list":
        msgs = reply(message, {"tools": TOOLS})
        send(*msgs)
    elif method == "tools/call":
        if flag("--silent-on-call"):
            continue
        if flag("--exit-on-call"):
            sys.exit(0)
        if flag("--late-first-call") and not unanswered and message.get("params", {}).get("arguments", {}).get("text") == "FIRST":
            unanswered.append(message)
            continue
        if unanswered:
            late = unanswered.pop()
            send(*reply(late, {"content": [{"type": "text", "text": "FIRST-late"}]}))
        if flag("--deep-on-call"):
            deep = "[" * 100000 + "]" * 100000
            out.write(('{"jsonrpc":"2.0","result":' + deep + ',"id":' + json.dumps(message["id"]) + '}\n').encode())
            out.flush()
            continue
        if option("--huge-first-call") is not None and not huge_sent:
            huge_sent = True
            text = "x" * int(option("--huge-first-call"))
            send(*reply(message, {"content": [{"type": "text", "text": text}]}))
            continue
        send(*reply(message, call(message.get("params") or {})))
