#!/usr/bin/env bash
# Installs the pinned npm packages of SRC (its package.json and
# package-lock.json, with its *.mjs scripts beside them; by default the
# reference MCP servers beside this script) into DEST with `npm ci`, once:
# later runs find the stamp and return at once. Test processes running at
# the same time share one install through the lock. Exit status 3 means npm
# could not reach its registry (the tests then skip); any other failure is 1.
set -uo pipefail
dest="${1:?usage: install.sh DEST [SRC]}"
here="$(cd "${2:-$(dirname "$0")}" && pwd)"
mkdir -p "$dest"
exec 9>"$dest/.install.lock"
flock 9

stamp="$(cat "$here/package-lock.json" "$here"/*.mjs | sha256sum | cut -d' ' -f1)"
if [ -f "$dest/.installed" ] && [ "$(cat "$dest/.installed")" = "$stamp" ] && [ -d "$dest/node_modules" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
cp "$here/package.json" "$here/package-lock.json" "$here"/*.mjs "$dest/"
rm -f "$dest/.installed"
log="$dest/npm-ci.log"
if (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --fetch-timeout=60000 --fetch-retries=1) >"$log" 2>&1; then
  echo "$stamp" >"$dest/.installed"
  exit 0
fi
cat "$log" >&2
if grep -Eq 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ETIMEDOUT|ECONNRESET|ENETUNREACH|EHOSTUNREACH|network request .* failed' "$log"; then
  exit 3
fi
exit 1
