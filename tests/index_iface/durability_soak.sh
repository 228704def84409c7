#!/usr/bin/env bash
# The durability loops over a longer workload, one process per fault kind and one for the power loss,
# all at once; prints each one's outcome, time and peak memory, and exits non-zero if any failed.
# Usage: tests/index_iface/durability_soak.sh [CHANGES] [BUILD_DIR]   (default 300, build/debug)
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
changes=${1:-300}
test_bin=${2:-$here/build/debug}/tests/index_iface_durability_itest
[ -x "$test_bin" ] || { echo "no $test_bin: build the tests first" >&2; exit 2; }
out=$(mktemp -d "${TMPDIR:-/tmp}/durability_soak_XXXXXX")
kinds=("write EIO" "write ENOSPC" "short write" "fdatasync EIO" "fdatasync ENOSPC" "ftruncate EIO"
       "open ENOSPC" "read EIO" "close EIO" "unlink EIO" "rename EIO" "mkdir EIO")

one() {  # name, filter, kind
  local log=$out/${1// /_}
  ( cd "$out" && /usr/bin/time -f "%e s, %M KB peak" -o "$log.time" env INDEX_IFACE_SOAK_CHANGES="$changes" \
      INDEX_IFACE_SOAK_KIND="$3" "$test_bin" --gtest_filter="$2" --gtest_output="xml:$log.xml" > "$log.log" 2>&1 )
}
for kind in "${kinds[@]}"; do one "$kind" '*failing_the_nth*' "$kind" & done
one "power loss" '*power_loss*' "" &
wait

failed=0
for name in "${kinds[@]}" "power loss"; do
  log=$out/${name// /_}
  runs=$(grep -oE 'name="(runs|sync_points)" value="[0-9]+"' "$log.xml" 2>/dev/null | grep -oE '[0-9]+' | head -1)
  if grep -q '^\[  PASSED  \] 1 test' "$log.log"; then verdict=passed; else verdict=FAILED; failed=1; fi
  printf '%-18s %-7s %6s %s  %s\n' "$name" "$verdict" "${runs:-?}" "$([ "$name" = "power loss" ] && echo "sync points" || echo runs)" \
    "$(cat "$log.time" 2>/dev/null | tail -1)"
done
echo "logs in $out"
exit $failed
