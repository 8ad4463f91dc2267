#!/usr/bin/env bash
# Runs each fuzz target of a TARVIK_FUZZ build for a bounded time on a fresh
# copy of its seed corpus (fuzz/corpus/<name>/), so the seeds in the
# repository are never rewritten. Exits 1 when any target found a crash, a
# leak or a hang; the input that did it is kept under
# $BUILD_DIR/fuzz-artifacts/ and the target's log under $BUILD_DIR/fuzz-logs/.
#
#   BUILD_DIR     the fuzz build (default build-fuzz)
#   FUZZ_SECONDS  time for each target (default 60)
#   FUZZ_TARGETS  names to run, space-separated (default: every target)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-$(cd "$root/fuzz/corpus" && ls)}

work="$build_dir/fuzz-corpus"
artifacts="$build_dir/fuzz-artifacts"
logs="$build_dir/fuzz-logs"
mkdir -p "$artifacts" "$logs"

failed=()
for name in $targets; do
  binary="$build_dir/fuzz/${name}_fuzz"
  if [ ! -x "$binary" ]; then
    echo "[fuzz] $name: no binary at $binary (build the fuzz_targets target first)" >&2
    failed+=("$name")
    continue
  fi
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  cp -R "$root/fuzz/corpus/$name/." "$work/$name/"
  extra=()
  case "$name" in
    # Readers whose fault would be slowness: one input over a few seconds
    # is a hang (quadratic work on a long paragraph, say).
    markdown) extra=(-timeout=5) ;;
  esac
  echo "[fuzz] $name: ${seconds}s" >&2
  # -timeout: one input taking this long is a hang; -rss_limit_mb: a run
  # growing past this is a fault too.
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${extra[@]}" \
      -artifact_prefix="$artifacts/$name-" "$work/$name" >"$logs/$name.log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$logs/$name.log" | sed "s/^/[fuzz] $name: /" >&2 || true
  else
    echo "[fuzz] $name: FAILED, log $logs/$name.log" >&2
    grep -E 'ERROR|SUMMARY|property failed|Test unit written' "$logs/$name.log" | head -n 8 >&2 || true
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "[fuzz] failed: ${failed[*]}" >&2
  exit 1
fi
echo "[fuzz] all targets ran ${seconds}s without a fault" >&2
