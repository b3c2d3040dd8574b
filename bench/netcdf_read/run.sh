#!/usr/bin/env bash
# Reader benchmark: every numeric variable of a WRF-like classic tape read as f64 by our access layer,
# by the netCDF C library (nc_get_var_double) and, as the floor, a plain copy of the file's bytes.
# Prints the three best-of-N times and the ratios ours/netcdf (goal <= 1, aim 0.7) and ours/memcpy
# (goal <= 2). The library is also timed reading into buffers with the huge-page hint our reader gives
# its own, since first-touch page faults are a large share of both. Not part of CI: it writes about a gigabyte and wants a quiet machine.
#
# usage: bench/netcdf_read/run.sh [size in MB, default 1024] [build directory] [scratch directory]
# The build directory must be configured with -DTOVRA_BENCH=ON.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
size_mb=${1:-1024}
build=${2:-$here/build-bench-nc}
scratch=${3:-$(mktemp -d)}
passes=${NETCDF_READ_PASSES:-3}
format=${NETCDF_READ_FORMAT:-NETCDF3_64BIT_OFFSET}
python=${PYTHON:-/usr/bin/python3}
bin=$build/bench/netcdf_read

for p in bench_netcdf_read_ours bench_netcdf_read_peer bench_netcdf_read_memcpy; do
  [[ -x $bin/$p ]] || { echo "no $bin/$p: build the bench targets in $build first" >&2; exit 2; }
done
mkdir -p "$scratch"
tape=$scratch/wrfout_d01_2024-01-01_06:00:00
trap 'rm -f "$tape"' EXIT

# A 0.25 degree global grid; about 29 MB of volume variables per level, so the level count sets the size.
# Below 64 MB the grid shrinks instead.
rows=721 cols=1440
if ((size_mb < 64)); then
  rows=$((size_mb * 721 / 64 + 8)) cols=$((size_mb * 1440 / 64 + 8))
  levels=2
else
  levels=$(((size_mb - 42) / 29))
  ((levels >= 2)) || levels=2
fi
echo "tape: ${rows} x ${cols} x ${levels} levels, $format"
"$python" "$here/tests/fixtures/velmora_tape.py" tape "$tape" --rows "$rows" --cols "$cols" --levels "$levels" \
  --format "$format" --times 2024-01-01_06:00:00
bytes=$(stat -c %s "$tape")
cat "$tape" >/dev/null  # all three read from the page cache

read -r t_memcpy _ _ < <("$bin/bench_netcdf_read_memcpy" "$tape" "$passes")
read -r t_peer n_peer s_peer < <("$bin/bench_netcdf_read_peer" "$tape" "$passes")
read -r t_peer_thp _ _ < <("$bin/bench_netcdf_read_peer" "$tape" "$passes" thp)
read -r t_ours n_ours s_ours < <("$bin/bench_netcdf_read_ours" "$tape" "$passes")
if [[ $n_peer != "$n_ours" || $s_peer != "$s_ours" ]]; then
  echo "the readers disagree: netcdf $n_peer values, sum $s_peer; ours $n_ours values, sum $s_ours" >&2
  exit 1
fi

awk -v b="$bytes" -v n="$n_ours" -v m="$t_memcpy" -v p="$t_peer" -v q="$t_peer_thp" -v o="$t_ours" -v k="$passes" 'BEGIN {
  printf "file %.1f MB, %d values as f64 (%.1f MB), best of %d\n", b / 1e6, n, n * 8 / 1e6, k
  printf "memcpy  %8.3f s  %7.0f MB/s of file\n", m, b / m / 1e6
  printf "netcdf  %8.3f s  %7.0f MB/s of file\n", p, b / p / 1e6
  printf "netcdf  %8.3f s  %7.0f MB/s of file, into huge-page buffers\n", q, b / q / 1e6
  printf "ours    %8.3f s  %7.0f MB/s of file\n", o, b / o / 1e6
  printf "ratio ours/netcdf %.3f (goal <= 1, aim 0.7)\n", o / p
  printf "ratio ours/netcdf with huge-page buffers %.3f\n", o / q
  printf "ratio ours/memcpy %.3f (goal <= 2)\n", o / m
}'
