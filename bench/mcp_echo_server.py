#!/usr/bin/env python3
"""The smallest useful stdio MCP server: one JSON message per line, one tool
`echo` that answers its `text` argument. Used by mcp_bench."""
import json
import sys

out = sys.stdout
for line in sys.stdin:
    message = json.loads(line)
    method = message.get("method")
    if "id" not in message:
        continue
    if method == "initialize":
        result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "echo", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}
    elif method == "tools/call":
        result = {"content": [{"type": "text", "text": str(message["params"]["arguments"].get("text", ""))}]}
    else:
        result = {}
    out.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    out.flush()
