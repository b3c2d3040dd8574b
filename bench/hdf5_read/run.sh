#!/usr/bin/env bash
# HDF5 dataset reader benchmark: every variable of a WRF-like netCDF-4 tape (deflate with shuffle, one chunk
# per level) read as f64 by our reader with the default pool, with one worker, and by the netCDF C library
# (nc_get_var_double). Goals: ours <= 0.25 x netcdf on 8 cores and never slower than one worker, <= 0.35 x
# with one worker. Then the same values stored contiguous without filters (HDF5_READ_CONTIGUOUS=0 skips it),
# whose goal is no slower than the netCDF C library's read through the HDF5 library. Not part of CI.
#
# usage: bench/hdf5_read/run.sh [size in MB of values, default 1024] [build directory] [scratch directory]
# The build directory must be configured with -DTOVRA_BENCH=ON.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
size_mb=${1:-1024}
build=${2:-$here/build-bench}
scratch=${3:-$(mktemp -d)}
passes=${HDF5_READ_PASSES:-3}
python=${PYTHON:-/usr/bin/python3}
ours=$build/bench/hdf5_read/bench_hdf5_read_ours
peer=$build/bench/netcdf_read/bench_netcdf_read_peer
for p in "$ours" "$peer"; do [[ -x $p ]] || { echo "no $p: build the bench targets first" >&2; exit 2; }; done
mkdir -p "$scratch"
# row LABEL TAPE: both readers on one tape.
row() {
  local label=$1 tape=$2
  cat "$tape" >/dev/null
  read -r t_peer n_peer s_peer < <("$peer" "$tape" "$passes")
  read -r t_all n_all s_all < <("$ours" "$tape" "$passes")
  read -r t_one n_one s_one < <("$ours" "$tape" "$passes" one)
  if [[ $n_peer != "$n_all" || $n_peer != "$n_one" ]]; then
    echo "value counts differ: netcdf $n_peer, ours $n_all / $n_one" >&2
    exit 1
  fi
  awk -v b="$(stat -c %s "$tape")" -v n="$n_all" -v p="$t_peer" -v a="$t_all" -v o="$t_one" -v sp="$s_peer" \
      -v sa="$s_all" -v so="$s_one" -v k="$passes" -v cpus="$(nproc)" -v label="$label" 'BEGIN {
    printf "== %s: file %.1f MB, %d values as f64 (%.1f MB), best of %d, %d processors\n", label, b / 1e6, n,
      n * 8 / 1e6, k, cpus
    printf "checksums: netcdf %.10g, ours %.10g (pool), %.10g (one worker)\n", sp, sa, so
    printf "netcdf          %8.3f s\n", p
    printf "ours, pool      %8.3f s  ratio %.3f (goal <= 0.25; pool / one worker %.3f, goal <= 1)\n", a, a / p, a / o
    printf "ours, 1 worker  %8.3f s  ratio %.3f (goal <= 0.35)\n", o, o / p
  }'
}
tape=$scratch/wrfout_nc4.nc
[[ -f $tape ]] || "$python" "$here/bench/hdf5_read/make_tape.py" "$tape" "$size_mb"
row "deflate 2, shuffle, one chunk per level" "$tape"
if [[ ${HDF5_READ_CONTIGUOUS:-1} != 0 ]]; then
  flat=$scratch/wrfout_nc4_contiguous.nc
  [[ -f $flat ]] || "$python" "$here/bench/hdf5_read/make_tape.py" "$flat" "$size_mb" 0 contiguous
  row "contiguous, no filters (goal: ours no slower than netcdf)" "$flat"
fi
