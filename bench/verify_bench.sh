#!/usr/bin/env bash
# Times `velmora` verify on a 1 GiB payload against sha256sum on the same file and prints the ratio.
# The bar is a ratio of at most 1.2. Not part of CI: it needs a GiB of disk and a quiet machine.
#
# usage: bench/verify_bench.sh [velmora binary] [scratch directory]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
velmora=${1:-$here/build/apps/velmora/velmora}
scratch=${2:-$(mktemp -d)}
runs=${VERIFY_BENCH_RUNS:-3}
payload=$scratch/statics-1g.npz

[[ -x $velmora ]] || { echo "no velmora binary at $velmora (pass its path as the first argument)" >&2; exit 2; }
mkdir -p "$scratch"
trap 'rm -f "$payload"' EXIT

head -c $((1 << 30)) /dev/urandom >"$payload"
# Warm the page cache so that both tools hash from memory, not from the disk.
cat "$payload" >/dev/null

now() { date +%s.%N; }
best_velmora=
best_sum=
for ((i = 0; i < runs; i++)); do
  t0=$(now)
  sum_key=sha256:$(sha256sum "$payload" | cut -d' ' -f1)
  t1=$(now)
  out=$(printf '{"action":"verify","path":"%s"}' "$payload" | "$velmora")
  t2=$(now)
  [[ $out == *"\"key\":\"$sum_key\""* ]] || { echo "keys differ: $out vs $sum_key" >&2; exit 1; }
  best_sum=$(awk -v a="$t0" -v b="$t1" -v m="$best_sum" 'BEGIN { d = b - a; print (m == "" || d < m) ? d : m }')
  best_velmora=$(awk -v a="$t1" -v b="$t2" -v m="$best_velmora" 'BEGIN { d = b - a; print (m == "" || d < m) ? d : m }')
done

ratio=$(awk -v v="$best_velmora" -v s="$best_sum" 'BEGIN { print v / s }')
printf 'sha256sum %.3f s, velmora verify %.3f s, ratio %.3f (best of %d)\n' "$best_sum" "$best_velmora" "$ratio" "$runs"
if awk -v r="$ratio" 'BEGIN { exit !(r > 1.2) }'; then
  echo "velmora verify is slower than 1.2 x sha256sum" >&2
  exit 1
fi
