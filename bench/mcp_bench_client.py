#!/usr/bin/env python3
"""A minimal Python MCP client for comparison with mcp_bench: starts the
server given on the command line, initializes it and makes N sequential
echo calls. Prints the calls per second."""
import json
import subprocess
import sys
import time

calls = int(sys.argv[1])
server = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, bufsize=1)


def request(message):
    server.stdin.write(json.dumps(message, separators=(",", ":")) + "\n")
    server.stdin.flush()
    while True:
        reply = json.loads(server.stdout.readline())
        if reply.get("id") == message["id"] and "method" not in reply:
            return reply


request({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05", "capabilities": {},
                                                                       "clientInfo": {"name": "py", "version": "1"}}})
server.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
request({"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {}})
start = time.perf_counter()
for i in range(calls):
    reply = request({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "echo", "arguments": {"text": f"call {i}"}}})
    assert reply["result"]["content"][0]["text"] == f"call {i}"
elapsed = time.perf_counter() - start
server.kill()
server.wait()
print(f"{calls / elapsed:.0f}")
