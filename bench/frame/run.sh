#!/usr/bin/env bash
# Frame benchmark: velmora's `frame` action on a 0.25 degree global tape (1440 x 721 cells, 40 levels)
# against the two costs it cannot avoid, measured apart on the same data: the netCDF C library reading
# the variables the frame reads, and zlib level 9 of the published body. Prints the action's wall time
# and peak memory, both costs, and the ratios frame/(read+zlib) (goal <= 1.0) and peak/(the variables'
# values as f64) (goal <= 0.35). Then the same on netCDF-4 copies of the tape (deflate 4, shuffle) in three
# chunkings and uncompressed: the netCDF C library's default, one chunk per level of a volume, one chunk per
# record as WRF writes, the default chunks unfiltered (as nccopy writes a classic tape), contiguous
# (FRAME_CHUNKINGS="default level record uncompressed contiguous" picks them; FRAME_POOLS="1 2 4 8" the pool
# sizes whose peaks are printed;
# FRAME_NC4=0 skips them all). Their goals: frame <= 0.8 x (read + zlib), frame <= 1.2 x the classic tape's
# frame, peak <= 0.25 x the values as f64 (0.45 x for whole-record chunks, 0.15 x unfiltered chunks); each published frame must equal
# the classic tape's byte for byte. With OLD_VELMORA=path the frame of that velmora on every tape must equal
# ours byte for byte too, and its best time and peak are measured beside ours. The read is also timed into buffers with the
# huge-page hint our reader gives its own: first-touch page faults are much of its cost. Not part of CI: the
# full tape is 1.2 GB.
#
# usage: bench/frame/run.sh [scale, default 1] [levels, default 40] [build directory] [scratch directory]
# A scale of 0.5 halves both grid directions. The build directory must be configured with -DTOVRA_BENCH=ON.
# FRAME_KEEP_TAPE=1 keeps the tape in the scratch directory and uses one left there by an earlier run.
# FRAME_EXTRA_VARS=N also writes each netCDF-4 tape with N more variables that no action reads (planes
# left unwritten, as a full WRF history tape carries by the thousand) and times `static` and `frame` on
# it against the plain tape: goal <= 1.5 x for both, the opening of the tape being what grows.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
scale=${1:-1}
levels=${2:-40}
build=${3:-$here/build-bench-nc}
scratch=${4:-$(mktemp -d)}
passes=${FRAME_PASSES:-3}
python=${PYTHON:-/usr/bin/python3}
velmora=$build/apps/velmora/velmora
bin=$build/bench/frame

for p in "$velmora" "$bin/bench_frame_read" "$bin/bench_frame_zlib"; do
  [[ -x $p ]] || { echo "no $p: build velmora and the bench targets in $build first" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed for the peak memory" >&2; exit 2; }

rows=$(awk -v s="$scale" 'BEGIN { r = int(721 * s); print r < 8 ? 8 : r }')
cols=$(awk -v s="$scale" 'BEGIN { c = int(1440 * s); print c < 8 ? 8 : c }')
dx=$(awk -v c="$cols" 'BEGIN { printf "%.3f", 40031555.89280873 / c }')
mkdir -p "$scratch"
tape=$scratch/wrfout_d01_2024-01-01_06:00:00
out=$scratch/out
keep=${FRAME_KEEP_TAPE:-0}
# Kept tapes live beside the run, one file per size and format; the one being measured is linked under
# the name velmora reads the valid time from.
kept() { echo "$scratch/wrfout_d01_2024-01-01_06:00:00.${rows}x${cols}x${levels}.$1"; }
if [[ $keep == 1 ]]; then
  trap 'rm -rf "$out" "$tape"' EXIT
else
  trap 'rm -rf "$tape" "$out" "$scratch"/wrfout_d01_2024-01-01_06:00:00.*' EXIT
fi

vars="XLAT XLONG HGT T2 PSFC RAINNC RAINC U10 V10 P PB QCLOUD QICE QSNOW U V"
echo "tape: $rows x $cols x $levels levels"

# measure LABEL KIND GOAL TAPE-OPTIONS...: writes the tape (or reuses a kept one), times the frame action and
# both peers on it.
measure() {
  local label=$1 kind=$2 goal=$3 peak_goal=$4
  shift 4
  local file
  file=$(kept "$kind")
  if [[ $keep != 1 || ! -s $file ]]; then
    "$python" "$here/tests/fixtures/velmora_tape.py" tape "$file" --rows "$rows" --cols "$cols" --levels "$levels" \
      --dx "$dx" --times 2024-01-01_06:00:00 "$@"
  fi
  ln -sf "$file" "$tape"
  cat "$file" >/dev/null  # every side reads from the page cache

  local request best_frame= peak= stats t m
  request=$(printf '{"action":"frame","tape":"%s","out":"%s","id":"bench","init":"2024-01-01T00:00:00Z"}' "$tape" "$out")
  for ((i = 0; i < passes; i++)); do
    rm -rf "$out"
    stats=$(printf '%s' "$request" | /usr/bin/time -f '%e %M' "$velmora" 2>&1 >"$scratch/response")
    grep -q '"key":"f006"' "$scratch/response" || { echo "frame failed: $(cat "$scratch/response") $stats" >&2; exit 1; }
    read -r t m <<<"$(tail -n 1 <<<"$stats")"
    best_frame=$(awk -v a="$t" -v b="$best_frame" 'BEGIN { print (b == "" || a < b) ? a : b }')
    peak=$(awk -v a="$m" -v b="$peak" 'BEGIN { print (b == "" || a > b) ? a : b }')
  done

  local t_read var_bytes n_values t_read_thp t_zlib body_bytes z_bytes
  # shellcheck disable=SC2086
  read -r t_read var_bytes n_values _ < <("$bin/bench_frame_read" "$tape" "$passes" $vars)
  # shellcheck disable=SC2086
  read -r t_read_thp _ _ _ < <("$bin/bench_frame_read" "$tape" "$passes" --thp $vars)
  read -r t_zlib body_bytes z_bytes _ < <("$bin/bench_frame_zlib" "$out/f006.js" "$passes")
  if [[ $kind == classic ]]; then
    cp "$out/f006.js" "$scratch/classic.js"
  elif ! cmp -s "$out/f006.js" "$scratch/classic.js"; then
    echo "the $label frame differs from the classic tape's" >&2
    exit 1
  fi
  if [[ -n ${OLD_VELMORA:-} ]]; then
    rm -rf "$out.old"
    printf '%s' "${request/$out/$out.old}" | "$OLD_VELMORA" >"$scratch/response.old"
    cmp -s "$out/f006.js" "$out.old/f006.js" || { echo "the $label frame differs from $OLD_VELMORA's" >&2; exit 1; }
    echo "same frame as $OLD_VELMORA"
    local old_frame= old_peak=
    for ((i = 0; i < passes; i++)); do
      rm -rf "$out.old"
      stats=$(printf '%s' "${request/$out/$out.old}" | /usr/bin/time -f '%e %M' "$OLD_VELMORA" 2>&1 >"$scratch/response.old")
      read -r t m <<<"$(tail -n 1 <<<"$stats")"
      old_frame=$(awk -v a="$t" -v b="$old_frame" 'BEGIN { print (b == "" || a < b) ? a : b }')
      old_peak=$(awk -v a="$m" -v b="$old_peak" 'BEGIN { print (b == "" || a > b) ? a : b }')
    done
    awk -v f="$best_frame" -v pk="$peak" -v of="$old_frame" -v op="$old_peak" 'BEGIN {
      printf "old velmora    %8.3f s wall, peak RSS %.1f MB; ratio frame ours/old %.3f, peak ours/old %.3f\n",
        of, op * 1024 / 1e6, f / of, pk / op
    }'
    rm -rf "$out.old"
  fi

  # The peak by pool size: the program sizes its pool from the processors it may run on.
  local pools_line= p
  for p in ${FRAME_POOLS:-1 2 4 8}; do
    rm -rf "$out.pool"
    stats=$(printf '%s' "${request/$out/$out.pool}" | taskset -c "0-$((p - 1))" /usr/bin/time -f '%e %M' "$velmora" 2>&1 >/dev/null)
    read -r t m <<<"$(tail -n 1 <<<"$stats")"
    pools_line+=$(awk -v p="$p" -v m="$m" -v n="$n_values" 'BEGIN { printf " %d: %.3f", p, m * 1024 / (n * 8) }')
  done
  rm -rf "$out.pool"

  local held_line=
  if [[ -x $bin/bench_frame_held && $kind != classic ]]; then
    rm -rf "$out.held"
    held_line=$("$bin/bench_frame_held" "$tape" "$out.held" "$n_values" 2>&1 || true)
    rm -rf "$out.held"
  fi
  echo "== $label tape ($(du -mL "$tape" | cut -f1) MB on disk)"
  [[ -n $held_line ]] && echo "memory: $held_line"
  echo "peak/f64 bytes by pool size:$pools_line"
  awk -v f="$best_frame" -v pk="$peak" -v r="$t_read" -v q="$t_read_thp" -v z="$t_zlib" -v vb="$var_bytes" \
    -v n="$n_values" -v bb="$body_bytes" -v zb="$z_bytes" -v k="$passes" -v goal="$goal" -v pgoal="$peak_goal" 'BEGIN {
    printf "variables read: %.1f MB of values (%.1f MB as f64); body %.1f MB, zlib 9 -> %.2f MB\n",
      vb / 1e6, n * 8 / 1e6, bb / 1e6, zb / 1e6
    printf "frame action   %8.3f s wall (best of %d), peak RSS %.1f MB\n", f, k, pk * 1024 / 1e6
    printf "netcdf read    %8.3f s\n", r
    printf "netcdf read    %8.3f s into huge-page buffers\n", q
    printf "zlib level 9   %8.3f s\n", z
    printf "ratio frame/(read+zlib) %.3f (goal <= %s)\n", f / (r + z), goal
    printf "ratio frame/(read+zlib) %.3f with huge-page buffers on the read side\n", f / (q + z)
    printf "ratio peak/f64 bytes %.3f (goal <= %s); peak/variable bytes %.3f\n", pk * 1024 / (n * 8), pgoal, pk * 1024 / vb
  }'
  last_peak=$peak
  last_frame=$best_frame
}

# best_time TAPE ACTION: the best wall time of the action on the tape over the passes.
best_time() {
  local file=$1 action=$2 request best= t
  ln -sf "$file" "$tape"
  cat "$file" >/dev/null
  if [[ $action == frame ]]; then
    request=$(printf '{"action":"frame","tape":"%s","out":"%s","id":"bench","init":"2024-01-01T00:00:00Z"}' "$tape" "$out")
  else
    request=$(printf '{"action":"static","tape":"%s","out":"%s","id":"bench"}' "$tape" "$out")
  fi
  for ((i = 0; i < passes; i++)); do
    rm -rf "$out"
    # The shell's own clock: /usr/bin/time counts in hundredths, coarse for an action of tens of ms.
    local t0=$EPOCHREALTIME
    printf '%s' "$request" | "$velmora" >"$scratch/response" 2>/dev/null || true
    t=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
    grep -q '"key"\|"bytes"' "$scratch/response" || { echo "$action failed: $(cat "$scratch/response")" >&2; exit 1; }
    best=$(awk -v a="$t" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  echo "$best"
}

# measure_extra CHUNKING: the plain netCDF-4 tape of that chunking against the same with extra variables.
measure_extra() {
  local chunking=$1 n=$FRAME_EXTRA_VARS plain extra
  plain=$(kept "nc4-$chunking")
  extra=$(kept "nc4-$chunking-x$n")
  if [[ $keep != 1 || ! -s $extra ]]; then
    "$python" "$here/tests/fixtures/velmora_tape.py" tape "$extra" --rows "$rows" --cols "$cols" --levels "$levels" \
      --dx "$dx" --times 2024-01-01_06:00:00 --format NETCDF4 --deflate 4 --shuffle --chunking "$chunking" \
      --extra-vars "$n"
  fi
  local s_plain s_extra f_plain f_extra
  s_plain=$(best_time "$plain" static)
  s_extra=$(best_time "$extra" static)
  f_plain=$(best_time "$plain" frame)
  f_extra=$(best_time "$extra" frame)
  cmp -s "$out/f006.js" "$scratch/classic.js" || { echo "the frame of the tape with $n extra variables differs" >&2; exit 1; }
  echo "== netCDF-4 ($chunking chunks) with $n extra variables ($(du -mL "$extra" | cut -f1) MB on disk)"
  awk -v sp="$s_plain" -v se="$s_extra" -v fp="$f_plain" -v fe="$f_extra" -v k="$passes" 'BEGIN {
    printf "static %8.4f s plain, %8.4f s with them (best of %d)\n", sp, se, k
    printf "frame  %8.4f s plain, %8.4f s with them\n", fp, fe
    printf "ratio static extra/plain %.3f (goal <= 1.5); frame extra/plain %.3f (goal <= 1.5)\n", se / sp, fe / fp
  }'
}

last_peak=
last_frame=
measure classic classic 1.0 0.35
classic_peak=$last_peak
classic_frame=$last_frame
if [[ ${FRAME_NC4:-1} != 0 ]]; then
  for chunking in ${FRAME_CHUNKINGS:-default level record uncompressed contiguous}; do
    if [[ $chunking == contiguous ]]; then
      measure "netCDF-4 (uncompressed, contiguous)" "nc4-$chunking" 0.8 0.25 --format NETCDF4 --chunking contiguous
    elif [[ $chunking == uncompressed ]]; then
      # Chunked because of the unlimited dimension, in the library's default chunks, no filter: what
      # nccopy writes from a classic tape without -d.
      measure "netCDF-4 (uncompressed, default chunks)" "nc4-$chunking" 0.8 0.15 --format NETCDF4 --chunking default
    else
      measure "netCDF-4 (deflate 4, shuffle, $chunking chunks)" "nc4-$chunking" 0.8 \
        "$([[ $chunking == record ]] && echo 0.45 || echo 0.25)" --format NETCDF4 --deflate 4 --shuffle \
        --chunking "$chunking"
    fi
    awk -v a="$last_frame" -v b="$classic_frame" -v p="$last_peak" -v q="$classic_peak" 'BEGIN {
      printf "ratio frame netCDF-4 / classic %.3f (goal <= 1.2); peak RSS netCDF-4 / classic %.3f\n", a / b, p / q
    }'
    if [[ ${FRAME_EXTRA_VARS:-0} != 0 ]]; then measure_extra "$chunking"; fi
  done
fi
