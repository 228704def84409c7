#!/usr/bin/env bash
# Runs the benchmark of every goal (release build) and prints one table: metric, project, peer,
# ratio, goal, met. Each figure is measured beside its peer in the same run, interleaved, as the
# median of 5 repetitions. Usage: bench/run_all.sh [ENTRIES]   (the tree of `iiface index`, default 100000)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
entries=${1:-100000}
cd "$here"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target iiface iiface_server_bin bench_server_ingest bench_server_pg \
  bench_add_item bench_replay bench_remote_find bench_find_scaling bench_flush_latency bench_tree_walk bench_durable_add >/dev/null
bin=$here/build/release
work=$(mktemp -d "${TMPDIR:-/tmp}/iiface_goals_XXXXXX")
trap 'rm -rf "$work"' EXIT
goals=$work/goals.tsv
: > "$goals"

# Copies a benchmark's output to stderr as it comes and keeps its GOAL lines for the table. It writes
# through the shell's own descriptor: /dev/stderr opened again would write at an offset of its own,
# which the next write to a stderr redirected to a file overwrites.
keep_goals() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line" >&2
    if [[ $line == GOAL* ]]; then printf '%s\n' "$line" >> "$goals"; fi
  done
}

run() {  # a benchmark program; its GOAL lines go to the table, all of its output to stderr
  echo "== $*" >&2
  "$@" | keep_goals || echo "run_all: $1 failed (exit $?); its goals are missing from the table" >&2
}
run "$bin/bench/bench_server_ingest"
# The PostgreSQL store on a throwaway cluster (needs postgresql-15; as root it runs as nobody).
run "$bin/bench/bench_server_pg"
run "$bin/bench/bench_replay"
run "$bin/bench/bench_remote_find" --benchmark_filter='^$'
run "$bin/bench/bench_find_scaling"
run "$bin/bench/bench_flush_latency"
run "$bin/bench/bench_add_item" --benchmark_filter="threads:1\$"
# fdatasync must reach a disk: the build tree, not a tmpfs TMPDIR.
run env BENCH_DIR="$bin" "$bin/bench/bench_durable_add"

# iiface index of a generated tree beside a bare nftw+lstat walk of it, interleaved; then the fixed
# cost of a command on the existing share (start the library, one find, stop), and a second index of
# the unchanged tree (a reconcile with what the first recorded), beside the same walk.
python3 "$here/bench/make_tree.py" "$work/tree" "$entries"
echo "== iiface index vs bare walk, find fixed cost, reconcile of the unchanged tree" >&2
python3 - "$bin" "$work" "$goals" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time
bin, work, goals = sys.argv[1:4]
tree = os.path.join(work, "tree")
iiface = os.path.join(bin, "tools/iiface/iiface")
index_rates, walk_rates, find_s, reco_rates = [], [], [], []
for rep in range(5):
    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    t0 = time.monotonic()
    out = subprocess.run([iiface, "--data", data, "index", tree, "--no-progress", "--json"],
                         check=True, capture_output=True, text=True).stdout
    took = time.monotonic() - t0
    s = json.loads(out)
    index_rates.append(s["recorded"] / took)
    print("  index: %d entries in %.2f s (%d flushes, throttle %d ms)" %
          (s["recorded"], took, s["flushes"], s["throttle_ms"]), file=sys.stderr)
    walk = subprocess.run([os.path.join(bin, "bench/bench_tree_walk"), tree], check=True,
                          capture_output=True, text=True).stdout.split()
    walk_rates.append(float(walk[2]))
    t0 = time.monotonic()
    r = subprocess.run([iiface, "--data", data, "find", os.path.join(tree, "d0000", "f00000")],
                       capture_output=True, text=True)
    find_s.append(time.monotonic() - t0)
    if r.returncode != 0:
        print("  find answered %d: %s" % (r.returncode, r.stderr.strip()), file=sys.stderr)
    t0 = time.monotonic()
    out = subprocess.run([iiface, "--data", data, "index", tree, "--no-progress", "--json"],
                         check=True, capture_output=True, text=True).stdout
    took = time.monotonic() - t0
    c = json.loads(out)
    walked = c["recorded"] + c["unchanged"]
    reco_rates.append(walked / took)
    print("  reconcile: %d entries in %.2f s (%d unchanged, %d updated, %d removed)" %
          (walked, took, c["unchanged"], c["updated"], c["removed"]), file=sys.stderr)
i, w, f = statistics.median(index_rates), statistics.median(walk_rates), statistics.median(find_s)
rc = statistics.median(reco_rates)
print("  reconcile of the unchanged tree: %.0f k entries/s, bare nftw+lstat walk %.0f k entries/s (ratio %.2f; "
      "medians of 5)" % (rc / 1e3, w / 1e3, rc / w), file=sys.stderr)
with open(goals, "a") as g:
    g.write("GOAL\tiiface index of a %s-entry tree\t%.0f k entries/s\t%.0f k entries/s bare nftw+lstat walk\t%.2f\t>= 0.30\t%s\n"
            % ("{:,}".format(int(s["recorded"])), i / 1e3, w / 1e3, i / w, "yes" if i / w >= 0.3 else "NO"))
    g.write("GOAL\tcommand on an existing share: start, one find, stop\t%.1f ms\tlimit 50 ms beyond the find (find included here)\t%.2f\t<= 1.00\t%s\n"
            % (f * 1e3, f / 0.05, "yes" if f <= 0.05 else "NO"))
PY

# iiface mount beside its own plain passthrough and bindfs, extracting one tar (needs /dev/fuse).
if [ -w /dev/fuse ] && command -v bindfs >/dev/null && command -v fusermount3 >/dev/null; then
  echo "== iiface mount vs plain passthrough vs bindfs, extracting a tar" >&2
  bench/mount_extract.sh 5 | keep_goals || echo "run_all: bench/mount_extract.sh failed (exit $?)" >&2
else
  echo "== iiface mount: skipped (needs /dev/fuse, fuse3 and bindfs)" >&2
fi

echo
python3 - "$goals" <<'PY'
import sys
rows = [l.rstrip("\n").split("\t")[1:] for l in open(sys.argv[1]) if l.startswith("GOAL")]
head = ["metric", "project", "peer (same run)", "ratio", "goal", "met"]
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for r in rows:
    print("| " + " | ".join(r) + " |")
PY
