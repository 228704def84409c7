#!/usr/bin/env bash
# Whole-path figures of the iiface command (release build):
#   - index of a generated tree of N entries (default 100000): entries per second;
#   - watch lag: from a file's change to its record through the library (visible to find at once),
#     over M changes (default 200), as the watch measures it from each entry's change time.
# Usage: bench/iiface_index.sh [N] [M] [FLUSH_COUNT]   (builds the release preset first; FLUSH_COUNT is
# the library's flush_after_count, default 1000)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
entries=${1:-100000}
changes=${2:-200}
flush_count=${3:-1000}
cmake --preset release >/dev/null
cmake --build --preset release --target iiface >/dev/null
bin=$here/build/release/tools/iiface/iiface
work=$(mktemp -d "${TMPDIR:-/tmp}/iiface_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT

# 100 directories of files, with a symbolic link in every tenth place.
python3 "$here/bench/make_tree.py" "$work/tree" "$entries"
made=$(find "$work/tree" -mindepth 1 | wc -l)

echo "index of a generated tree of $made entries (flush_after_count $flush_count):"
"$bin" --data "$work/data" index "$work/tree" --no-progress --json --flush-count "$flush_count" | python3 -c '
import json, sys
s = json.load(sys.stdin)
print("  recorded %d entries in %.2f s: %.0f entries/s (%d flushes, throttle %d ms)" %
      (s["recorded"], s["seconds"], s["entries_per_second"], s["flushes"], s["throttle_ms"]))'

echo "watch lag over $changes changes:"
mkdir "$work/tree/live"
"$bin" --data "$work/data" watch "$work/tree" --quiet > "$work/watch.out" 2>&1 &
watcher=$!
until grep -q '^watching ' "$work/watch.out"; do sleep 0.05; done
for i in $(seq 1 "$changes"); do
  echo "$i" > "$work/tree/live/c$i"
  sleep 0.01
done
sleep 1
kill -INT "$watcher"
wait "$watcher"
grep -E '^(Lag|Stopped)' "$work/watch.out" | sed 's/^/  /'
