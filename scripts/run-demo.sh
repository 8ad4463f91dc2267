#!/usr/bin/env bash
# One whole agent turn on this machine, with no account and no network: the
# stand-in gateway plays the model on loopback, asks for one `bash` call
# (`ls -la`) and then answers with what it saw. tarvik runs that call for real
# in a scratch workspace, under a private home, so nothing of the user's own
# configuration or credentials is read or changed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
gateway_bin=$build/src/gateway/tarvik-gateway
tarvik_bin=$build/src/cli/tarvik
task="List the files in this directory and tell me what you see."

for bin in "$gateway_bin" "$tarvik_bin"; do
  if [ ! -x "$bin" ]; then
    echo "[demo] $bin is missing: run \`make build\` first" >&2
    exit 1
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-demo.XXXXXX")
gateway_pid=""
cleanup() {
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$gateway_bin" --port 0 --port-file "$scratch/port" 2>"$scratch/gateway.log" &
gateway_pid=$!

# The port file is written (atomically) once the port is bound.
for _ in $(seq 1 100); do
  [ -s "$scratch/port" ] && break
  if ! kill -0 "$gateway_pid" 2>/dev/null; then
    echo "[demo] the stand-in gateway did not start:" >&2
    cat "$scratch/gateway.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$scratch/port" ]; then
  echo "[demo] the stand-in gateway did not report its port" >&2
  exit 1
fi
port=$(tr -d '[:space:]' <"$scratch/port")

# Something for the tool call to find.
workspace=$scratch/workspace
mkdir -p "$workspace/src" "$scratch/home"
printf '# Demo project\n\nA scratch workspace for the tarvik demo.\n' >"$workspace/README.md"
printf 'int main() { return 0; }\n' >"$workspace/src/main.cpp"
printf 'name,visits\nhome,120\npricing,45\n' >"$workspace/traffic.csv"

echo "[demo] stand-in gateway on http://127.0.0.1:$port; workspace $workspace" >&2
echo "[demo] tarvik agent run \"$task\"" >&2

status=0
(
  cd "$workspace"
  env -u TARVIK_AUTH_TOKEN -u TARVIK_MODEL -u TARVIK_DEFAULT_MODEL -u TARVIK_PERMISSION_MODE \
    -u TARVIK_TUI_ENTRY -u QX_TUI_ENTRY -u USERPROFILE \
    HOME="$scratch/home" \
    TARVIK_CONFIG_HOME="$scratch/home/.tarvik" \
    TARVIK_BASE_URL="http://127.0.0.1:$port" \
    TARVIK_API_KEY=demo-key \
    "$tarvik_bin" agent run "$task"
) || status=$?

if [ "$status" -ne 0 ]; then
  echo "[demo] tarvik ended with status $status; gateway log:" >&2
  cat "$scratch/gateway.log" >&2
fi
exit "$status"
