#!/usr/bin/env python3
"""Kill -9 every store's writer at random moments and check what is left.

For each store, `crash_writer write` commits items through the store's own
code in a loop and logs each item only after its commit returned. This
script kills it at a random moment, then checks that every SQLite file
passes `PRAGMA integrity_check`, every JSON file parses, and (through
`crash_writer check`, i.e. the store's own readers) every logged item is
there. The store's folder is kept from run to run, so later runs write
over what earlier kills left behind.

    scripts/crash_consistency.py [--runs N] [--stores a,b] [--writer PATH]

Prints a table store -> runs, failures, items committed, temp files left;
exits 1 when any run failed.
"""

import argparse
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

STORES = [
    "repl-session",
    "usage-log",
    "sessions-db",
    "knowledge-db",
    "server-store",
    "settings",
    "credentials",
    "key-file",
    "mcp-json",
    "plugins",
]


def default_writer():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(root, "build", "bench", "crash_writer")


def is_temp(name):
    # The atomic writer's staging files: ".<name>.tmp.XXXXXX".
    return name.startswith(".") and ".tmp." in name


def file_problems(folder):
    """Every SQLite file must pass its integrity check and every JSON file
    must parse; returns (problems, leftover temp files)."""
    problems = []
    temps = 0
    for base, _dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            if is_temp(name):
                temps += 1
                continue
            if name.endswith(".db"):
                try:
                    con = sqlite3.connect(path, timeout=10)
                    rows = con.execute("PRAGMA integrity_check").fetchall()
                    con.close()
                    if rows != [("ok",)]:
                        problems.append(f"{path}: integrity_check {rows[:3]}")
                except sqlite3.Error as e:
                    problems.append(f"{path}: {e}")
            elif name.endswith(".json"):
                try:
                    with open(path, "rb") as f:
                        json.loads(f.read().decode("utf-8"))
                except (ValueError, UnicodeDecodeError) as e:
                    problems.append(f"{path}: {e}")
    return problems, temps


def committed(folder):
    try:
        with open(os.path.join(folder, "committed.log")) as f:
            return sum(1 for line in f if line.strip())
    except FileNotFoundError:
        return 0


def run_store(writer, store, folder, runs, max_ms, verbose):
    failures = []
    for run in range(runs):
        proc = subprocess.Popen([writer, "write", store, folder, str(run)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Some kills land during start-up (opening, creating, migrating),
        # most in the middle of the write loop.
        time.sleep(random.uniform(0, max_ms) / 1000.0)
        early = proc.poll()
        if early is None:
            proc.send_signal(signal.SIGKILL)
        _out, err = proc.communicate()
        if early is not None:
            failures.append(f"run {run}: writer ended by itself ({early}): {err.decode(errors='replace').strip()}")
            continue
        problems, _ = file_problems(folder)
        check = subprocess.run([writer, "check", store, folder, str(run + 1)], capture_output=True, text=True)
        if check.returncode != 0:
            problems.append((check.stdout + check.stderr).strip())
        if problems:
            failures.append(f"run {run}: " + "; ".join(problems))
        if verbose:
            print(f"  {store} run {run}: {committed(folder)} committed, {'FAIL' if problems else 'ok'}", flush=True)
    _, temps = file_problems(folder)
    return failures, committed(folder), temps


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=50, help="kills per store (default 50)")
    parser.add_argument("--stores", default=",".join(STORES), help="comma-separated subset of: " + ", ".join(STORES))
    parser.add_argument("--writer", default=default_writer(), help="the crash_writer program")
    parser.add_argument("--max-ms", type=float, default=400, help="latest kill after start, in ms (default 400)")
    parser.add_argument("--seed", type=int, help="random seed, for repeating a series")
    parser.add_argument("--keep", action="store_true", help="keep the stores' folders")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    if not os.access(args.writer, os.X_OK):
        sys.exit(f"[crash] no writer at {args.writer}: build the crash_writer target")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    stores = [s for s in args.stores.split(",") if s]
    unknown = [s for s in stores if s not in STORES]
    if unknown:
        sys.exit(f"[crash] unknown store(s): {', '.join(unknown)}")

    root = tempfile.mkdtemp(prefix="crash-consistency-")
    rows = []
    all_failures = []
    started = time.monotonic()
    for store in stores:
        folder = os.path.join(root, store)
        os.makedirs(folder)
        failures, items, temps = run_store(args.writer, store, folder, args.runs, args.max_ms, args.verbose)
        rows.append((store, args.runs, len(failures), items, temps))
        all_failures += [f"{store} {f}" for f in failures]

    print(f"seed {seed}, {time.monotonic() - started:.1f} s")
    print(f"{'store':<14} {'runs':>5} {'failures':>9} {'committed':>10} {'temp files left':>16}")
    for store, runs, failed, items, temps in rows:
        print(f"{store:<14} {runs:>5} {failed:>9} {items:>10} {temps:>16}")
    for failure in all_failures[:40]:
        print("  " + failure)
    if args.keep or all_failures:
        print(f"folders kept in {root}")
    else:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if all_failures else 0


if __name__ == "__main__":
    sys.exit(main())
