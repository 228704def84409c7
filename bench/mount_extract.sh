#!/usr/bin/env bash
# Extracting one archive (a tar of /usr/share/doc, built now) four ways in the same run, interleaved,
# the median of REPS repetitions each: directly into a directory, through bindfs (a FUSE passthrough
# packaged by Debian), through `iiface mount --plain` (the same file server without the library)
# and through `iiface mount` (every change recorded through the library). After each recorded run
# the mount is unmounted (the final flush) and a recursive listing through the library must hold
# every extracted entry: the figure counts only runs whose changes are all searchable.
# Usage: bench/mount_extract.sh [REPS] [DIR]   (REPS default 5; DIR default /usr/share/doc; needs
# root, /dev/fuse, fuse3 and bindfs; builds the release preset first). Prints GOAL lines
# (bench/goal_line.h's format) for bench/run_all.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
reps=${1:-5}
tree=${2:-/usr/share/doc}
for need in bindfs fusermount3 tar python3; do
  command -v "$need" >/dev/null || { echo "mount_extract: $need is missing (Debian: bindfs fuse3 tar python3)" >&2; exit 1; }
done
[ -w /dev/fuse ] || { echo "mount_extract: /dev/fuse is not usable here" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release --target iiface >/dev/null
bin=$here/build/release/tools/iiface/iiface
work=$(mktemp -d "${TMPDIR:-/tmp}/iiface_mount_bench_XXXXXX")
cleanup() {
  for m in "$work"/mnt; do mountpoint -q "$m" 2>/dev/null && fusermount3 -u "$m"; done
  rm -rf "$work"
}
trap cleanup EXIT
tar -cf "$work/tree.tar" -C "$(dirname "$tree")" "$(basename "$tree")"
entries=$(tar -tf "$work/tree.tar" | wc -l)
bytes=$(stat -c %s "$work/tree.tar")
mkdir "$work/mnt"

# One extraction into $1; prints the seconds it took.
extract() {
  local t0 t1
  t0=$(date +%s.%N)
  tar -xf "$work/tree.tar" -C "$1"
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}
wait_mounted() {  # $1: the mount's output file
  for _ in $(seq 1 600); do grep -q '^mounted ' "$1" && return 0; sleep 0.05; done
  echo "mount_extract: the mount did not come up: $(cat "$1")" >&2
  exit 1
}
fresh_source() { rm -rf "$work/src"; mkdir "$work/src"; }

: > "$work/times"
for rep in $(seq 1 "$reps"); do
  fresh_source
  echo "direct $(extract "$work/src")" >> "$work/times"

  fresh_source
  bindfs "$work/src" "$work/mnt"
  echo "bindfs $(extract "$work/mnt")" >> "$work/times"
  fusermount3 -u "$work/mnt"

  fresh_source
  "$bin" mount --plain "$work/src" "$work/mnt" > "$work/plain.out" 2>&1 &
  pid=$!
  wait_mounted "$work/plain.out"
  echo "plain $(extract "$work/mnt")" >> "$work/times"
  fusermount3 -u "$work/mnt"
  wait "$pid"

  fresh_source
  rm -rf "$work/data"
  "$bin" --data "$work/data" mount "$work/src" "$work/mnt" > "$work/iiface.out" 2>&1 &
  pid=$!
  wait_mounted "$work/iiface.out"
  took=$(extract "$work/mnt")
  t0=$(date +%s.%N)
  fusermount3 -u "$work/mnt"
  wait "$pid"
  unmounted=$(python3 -c "print($(date +%s.%N) - $t0)")
  listed=$("$bin" --data "$work/data" ls / --recursive --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
  # The archive's top folder is an entry of the tree, as is everything in it.
  if [ "$listed" -ne "$entries" ]; then
    echo "mount_extract: run $rep: the index lists $listed entries, the archive holds $entries" >&2
    exit 1
  fi
  echo "iiface $took" >> "$work/times"
  echo "unmount $unmounted" >> "$work/times"
  echo "  run $rep: $(grep -c . "$work/times") figures so far; $listed entries searchable after the unmount" >&2
done

python3 - "$work/times" "$entries" "$bytes" <<'PY'
import statistics, sys
times, entries, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
by = {}
for line in open(times):
    k, v = line.split()
    by.setdefault(k, []).append(float(v))
m = {k: statistics.median(v) for k, v in by.items()}
print("extracting %d entries (%.0f MB), median of %d: direct %.2f s, bindfs %.2f s, plain passthrough %.2f s, "
      "iiface mount %.2f s (then %.2f s to unmount and flush)" %
      (entries, size / 1e6, len(by["iiface"]), m["direct"], m["bindfs"], m["plain"], m["iiface"], m["unmount"]),
      file=sys.stderr)
def goal(metric, project, peer, ratio, limit):
    print("GOAL\t%s\t%s\t%s\t%.2f\t>= %.2f\t%s" % (metric, project, peer, ratio, limit, "yes" if ratio >= limit else "NO"))
goal("iiface mount extracting a tar of %d entries, against its plain passthrough" % entries,
     "%.2f s" % m["iiface"], "%.2f s plain passthrough (direct %.2f s)" % (m["plain"], m["direct"]),
     m["plain"] / m["iiface"], 0.80)
goal("iiface mount extracting a tar of %d entries, against bindfs" % entries,
     "%.2f s" % m["iiface"], "%.2f s bindfs" % m["bindfs"], m["bindfs"] / m["iiface"], 1.00)
PY
