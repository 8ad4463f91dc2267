#!/usr/bin/env bash
# Installs every Debian package the build and the tests need; with --bench
# also the load generator of the server benchmark; with --fuzz
# also clang and its runtime, for `make clang` and `make fuzz` only (CI builds
# with gcc and needs neither).
# Idempotent: packages already present are skipped, so a second run costs a
# few dpkg queries and no network.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build
  ccache
  lld  # links in a fraction of the default linker's time
  pkg-config
  git      # its message catalogs (/usr/share/locale/*/LC_MESSAGES/git.mo) too: tests run git in German and French
  locales  # the German and French locales below, for the tests of git's answers in another language
  python3  # scripts/check_layers.py, run as a test
  libgtest-dev
  libgmock-dev
  libsqlite3-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libssl-dev
  libcpp-httplib-dev
  libboost-dev
  libre2-dev
  libicu-dev
  libonig-dev
  libcmark-gfm-dev
  libcmark-gfm-extensions-dev
  libzip-dev
  zlib1g-dev  # the embedded highlighting grammars are stored compressed
  libfmt-dev
  libexpected-dev
  bubblewrap
  ripgrep  # /teleport in the REPL, and bench/search_bench, which times our search against it
  nodejs   # the reference MCP servers for the MCP client tests; npm fetches
  npm      # them and the highlighting grammars, pinned, into the build tree
  bat      # only for bench/render_bench, which times our highlighting against it
  tmux     # drives the line editor and `tarvik uninstall` on a real terminal in tests
  strace   # the traced test of the roots: every path each front end's turn touches
)

fuzz_packages=(
  clang
  libclang-rt-dev  # libFuzzer and the sanitizer runtimes of the default clang
  llvm             # llvm-symbolizer, for readable sanitizer stacks
)

# Load generators the benchmarks drive from outside; not needed to build.
bench_packages=(
  wrk  # bench/server_bench: requests per second of the HTTP server
)

for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=("${fuzz_packages[@]}") ;;
    --bench) packages+=("${bench_packages[@]}") ;;
    *)
      echo "usage: $0 [--fuzz] [--bench]" >&2
      exit 2
      ;;
  esac
done

# Node.js from NodeSource bundles npm and conflicts with Debian's npm package:
# a working npm command is enough.
satisfied_otherwise() {
  case "$1" in
    npm) command -v npm >/dev/null 2>&1 ;;
    *) return 1 ;;
  esac
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1 && ! satisfied_otherwise "$p"; then
    missing+=("$p")
  fi
done

# Locales the tests run git in, beside C.UTF-8 with LANGUAGE set: a German
# or French LANG (or LC_ALL) alone makes git speak that language only where
# the locale is generated.
locales=(de_DE.UTF-8 fr_FR.UTF-8)
missing_locales=()
for l in "${locales[@]}"; do
  if ! locale -a 2>/dev/null | grep -qix "${l/UTF-8/utf8}"; then
    missing_locales+=("$l")
  fi
done

# An image that leaves out message catalogs (dpkg's path-exclude for
# /usr/share/locale) has git speak English whatever the locale: the tests
# of git in another language would then prove nothing, and fail.
check_git_messages() {
  for lang in de fr; do
    if [ ! -e "/usr/share/locale/$lang/LC_MESSAGES/git.mo" ]; then
      echo "[deps] error: git's $lang messages (/usr/share/locale/$lang/LC_MESSAGES/git.mo) are missing; reinstall git where dpkg does not exclude /usr/share/locale" >&2
      exit 1
    fi
  done
}

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_locales[@]} -eq 0 ]; then
  check_git_messages
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "[deps] error: installing needs root (run as root or install sudo): ${missing[*]} ${missing_locales[*]}" >&2
  exit 1
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "[deps] installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for l in "${missing_locales[@]}"; do
  echo "[deps] generating the locale $l" >&2
  "${sudo[@]}" localedef -i "${l%%.*}" -f UTF-8 "$l"
done

check_git_messages
