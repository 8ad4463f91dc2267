#!/usr/bin/env python3
"""Checks the shape of the source tree: components include only the
components below them, no module's headers and sources include each other in
a circle, and only the configuration library (and the primitive beneath it in
support) reads the process environment or working directory. Exits 1 with
one line per fault."""
import os
import re
import sys
from collections import defaultdict

# Each component and the components it may include; the order is the
# building order, lowest first.
ALLOWED = {
    "support": [],
    # A program of its own that the engine starts. It links nothing of ours;
    # it includes only support's header-only report format and process walk,
    # which the engine's side includes too.
    "watcher": ["support"],
    "events": ["support"],
    "config": ["support"],
    "discovery": ["config", "support"],
    "engine": ["discovery", "config", "support"],
    "exec": ["engine", "discovery", "config", "support"],
    "gateway": ["support"],
    "render": ["support"],
    "api": ["config", "support"],
    "plugins": ["config", "support"],
    "mcp": ["config", "support"],
    # The protocol servers' session database; used by host and the front ends.
    "store": ["config", "support"],
    "commands": ["engine", "discovery", "plugins", "config", "support"],
    "tools": ["exec", "engine", "discovery", "api", "plugins", "mcp", "config", "support"],
    "host": ["tools", "exec", "engine", "discovery", "api", "plugins", "mcp", "commands", "store", "config",
             "support"],
    # Below the front ends that put it before another program.
    "orchestrator": ["host", "tools", "exec", "engine", "discovery", "api", "plugins", "mcp", "commands", "events",
                     "store", "config", "support"],
    # A front end: only the command line includes it.
    "headless": ["orchestrator", "host", "tools", "exec", "engine", "discovery", "api", "plugins", "mcp", "commands",
                 "events", "store", "config", "support"],
    "repl": ["host", "tools", "exec", "engine", "discovery", "api", "plugins", "mcp", "commands", "events",
             "render", "store", "config", "support"],
    # A front end: the control socket over the session store.
    "control": ["store", "config", "support"],
    # The Agent Client Protocol front end: the orchestrator behind JSON-RPC.
    "acp": ["orchestrator", "host", "tools", "exec", "engine", "discovery", "api", "plugins", "mcp", "commands",
            "events", "store", "config", "support"],
    # The HTTP API server: a front end beside the others, without the orchestrator.
    "server": ["host", "tools", "exec", "engine", "discovery", "api", "plugins", "mcp", "commands", "events",
               "store", "config", "support"],
    "cli": ["headless", "acp", "control", "server", "repl", "render", "host", "tools", "exec", "engine", "discovery", "api", "plugins", "mcp", "commands",
            "store", "config", "support"],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([a-z0-9_]+)\.hpp"', re.M)

# The environment and the working directory are configuration: everywhere
# else they arrive as values, or through config's named readers (one per
# setting or group, honouring test overrides and hosted turns). The generic
# readers, which take any variable's name (config/environment.hpp), and the
# bare working-directory readers (config/execution_context.hpp) stay inside
# config.
# The watcher hands the environment the engine gave it on to the command,
# unread.
ENV_READERS = {"support", "config", "watcher"}
ENV_READ = re.compile(
    r"\b(?:secure_)?getenv\s*\(|\bcurrent_path\s*\(|\benviron\b|"
    r"\bsupport::env_(?:text|raw|non_empty|switch|snapshot)\s*\(|"
    r"\bruntime::env_\w+\s*\(|"
    r"\benv_(?:text|raw|non_empty|switch|snapshot|read|trimmed|trimmed_switch)\s*\(|"
    r"\bhome_dir\s*\(|\bcurrent_working_dir\s*\(|\bprocess_working_dir\s*\(")
LINE_COMMENT = re.compile(r"//.*$", re.M)


def main(root):
    src = os.path.join(root, "src")
    faults = []
    files = {}
    for comp in sorted(os.listdir(src)):
        d = os.path.join(src, comp)
        if not os.path.isdir(d):
            continue
        if comp not in ALLOWED:
            faults.append(f"src/{comp}: component missing from the layer table")
            continue
        for name in os.listdir(d):
            if name.endswith((".hpp", ".cpp")):
                files[(comp, name)] = open(os.path.join(d, name), encoding="utf-8").read()

    headers = {(c, n[:-4]) for (c, n) in files if n.endswith(".hpp")}

    for (comp, name), text in sorted(files.items()):
        if comp in ENV_READERS:
            continue
        code = LINE_COMMENT.sub("", text)
        for m in ENV_READ.finditer(code):
            line = code.count("\n", 0, m.start()) + 1
            faults.append(f"src/{comp}/{name}:{line}: reads the environment or working directory "
                          f"({m.group(0).rstrip('( ')}) outside config")

    def owner(comp, name):
        stem = name.rsplit(".", 1)[0]
        # An internal header (json_decode_internal.hpp) is part of its module.
        if stem.endswith("_internal"):
            return (comp, stem[: -len("_internal")])
        if (comp, stem) in headers:
            return (comp, stem)
        # A source without a header of its own implements the longest module
        # whose name starts its stem (file_ops_glob.cpp -> file_ops).
        best = None
        for (c, h) in headers:
            if c == comp and stem.startswith(h + "_") and (best is None or len(h) > len(best[1])):
                best = (c, h)
        return best or (comp, stem)

    graph = defaultdict(set)
    for (comp, name), text in files.items():
        me = owner(comp, name)
        for inc_comp, inc_stem in INCLUDE.findall(text):
            if inc_comp == "cli" and comp != "cli":
                faults.append(f"src/{comp}/{name}: includes cli/{inc_stem}.hpp")
            # An internal header is its component's own, whatever the table
            # allows: config's unfiltered settings readers stay in config.
            if inc_stem.endswith("_internal") and inc_comp != comp:
                faults.append(f"src/{comp}/{name}: includes {inc_comp}/{inc_stem}.hpp, internal to {inc_comp}")
            if inc_comp != comp and inc_comp not in ALLOWED.get(comp, []):
                faults.append(f"src/{comp}/{name}: {comp} may not include {inc_comp}/{inc_stem}.hpp")
            target = owner(inc_comp, inc_stem + ".hpp")
            if target != me:
                graph[me].add(target)

    # Cycles between modules: Tarjan's strongly connected components.
    index, low, stack, on_stack, counter = {}, {}, [], set(), [0]
    cycles = []

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                cycles.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in list(graph):
        if v not in index:
            visit(v)
    for group in cycles:
        faults.append("module cycle: " + " <-> ".join(f"{c}/{m}" for c, m in group))

    # CMake links must follow the same table.
    link = re.compile(r"DEPS\s+([^)]*)\)", re.S)
    for comp in ALLOWED:
        path = os.path.join(src, comp, "CMakeLists.txt")
        if not os.path.exists(path):
            continue
        for m in link.finditer(open(path, encoding="utf-8").read()):
            for dep in m.group(1).split():
                if dep in ALLOWED and dep != comp and dep not in ALLOWED[comp]:
                    faults.append(f"src/{comp}/CMakeLists.txt: {comp} may not link {dep}")

    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
