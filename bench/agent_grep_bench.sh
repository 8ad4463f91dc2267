#!/usr/bin/env bash
# The grep tool end to end: `tarvik agent run` in a tree of FILES files
# (default 50,000) where the stand-in gateway has the model call grep_search
# once (content mode, every line reported) and then answer, against the same
# run where the model answers at once, and against `rg` printing the same
# lines. Best of five after one warm-up run each. The difference between the
# two agent runs is what the search costs through the tool; the ratio to rg
# is what the figure is about.
#
#   bench/agent_grep_bench.sh [FILES]      (BUILD_DIR: the build, default build;
#                                           PATTERN and MODE: the search, default
#                                           a regex matching one line in ten, content;
#                                           KEEP=1 keeps the scratch tree)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
gateway_bin=$build/src/gateway/tarvik-gateway
tarvik_bin=$build/src/cli/tarvik
files=${1:-50000}
pattern=${PATTERN:-'fn\s+[a-z]+_handler\(ctx'}
mode=${MODE:-content}
runs=6

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-grep-bench.XXXXXX")
gateway_pid=""
cleanup() {
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $scratch" >&2; else rm -rf "$scratch"; fi
}
trap cleanup EXIT

# The tree: nested packages of small source files, one line in ten a match.
python3 - "$scratch/tree" "$files" <<'EOF'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(20240531)
words = "alpha beta gamma delta config buffer parser token stream reader writer cache".split()
for i in range(files):
    d = os.path.join(root, f"pkg{i // 1250}", f"mod{(i // 50) % 25}", "inner" if (i // 25) % 2 else "")
    os.makedirs(d, exist_ok=True)
    lines = []
    for _ in range(8 + rng.randrange(72)):
        if rng.randrange(10) == 0:
            lines.append(f"fn {rng.choice(words)}_handler(ctx: &Context) -> Result<(), Error> {{")
        else:
            lines.append(f"    {rng.choice(words)}.{rng.choice(words)}({rng.choice(words)});")
    with open(os.path.join(d, f"file{i}.rs"), "w") as f:
        f.write("\n".join(lines) + "\n")
EOF

# Replies for every run: a grep call and an answer, or the answer alone.
python3 - "$scratch" "$pattern" "$runs" "$mode" <<'EOF'
import json, sys
scratch, pattern, runs, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
call = {"kind": "turn", "content": [{"type": "tool_use", "id": "toolu_grep", "name": "grep_search",
        "input": json.dumps({"pattern": pattern, "output_mode": mode, "head_limit": 0})}]}
answer = {"kind": "turn", "content": [{"type": "text", "text": "Searched."}]}
json.dump({"replies": [call, answer] * runs + [answer] * runs}, open(f"{scratch}/script.json", "w"))
EOF

"$gateway_bin" --port 0 --port-file "$scratch/port" --prefix /api --script "$scratch/script.json" \
  2>"$scratch/gateway.log" &
gateway_pid=$!
for _ in $(seq 1 100); do
  [ -s "$scratch/port" ] && break
  sleep 0.1
done
port=$(tr -d '[:space:]' <"$scratch/port")
mkdir -p "$scratch/home/.tarvik"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Best of the runs after the first, in milliseconds.
best_of() {
  local best=999999999 i start took
  for i in $(seq 1 "$runs"); do
    start=$(now_ms)
    "$@" >/dev/null 2>&1 || true  # rg finding nothing is no failure
    took=$(($(now_ms) - start))
    if [ "$i" -gt 1 ] && [ "$took" -lt "$best" ]; then best=$took; fi
  done
  echo "$best"
}
agent() {
  (cd "$scratch/tree" && env -i HOME="$scratch/home" TARVIK_CONFIG_HOME="$scratch/home/.tarvik" \
    PATH=/usr/local/bin:/usr/bin:/bin TARVIK_RELEASE_API_BASE=http://127.0.0.1:9 \
    TARVIK_BASE_URL="http://127.0.0.1:$port/api" TARVIK_API_KEY=bench \
    "$tarvik_bin" agent run "find the handlers")
}

with_grep=$(best_of agent)
without=$(best_of agent)
rg_args=(-uu -n -H --no-heading --color never)
[ "$mode" = content ] || rg_args=(-uu -l --color never)
rg_ms=$(best_of rg "${rg_args[@]}" "$pattern" "$scratch/tree")
lines=$( (rg "${rg_args[@]}" "$pattern" "$scratch/tree" || true) | wc -l)

echo "tree: $files files; $mode; rg reports $lines lines"
echo "agent run with the grep call    ${with_grep} ms"
echo "agent run answering at once     ${without} ms"
echo "rg                              ${rg_ms} ms"
awk -v a="$with_grep" -v b="$without" -v r="$rg_ms" \
  'BEGIN { printf "grep through the tool: %d ms, %.2f x rg\n", a - b, (a - b) / r }'
