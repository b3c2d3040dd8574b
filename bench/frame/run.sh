#!/usr/bin/env bash
# Frame benchmark: velmora's `frame` action on a 0.25 degree global tape (1440 x 721 cells, 40 levels)
# against the two costs it cannot avoid, measured apart on the same data: the netCDF C library reading
# the variables the frame reads, and zlib level 9 of the published body. Prints the action's wall time
# and peak memory, both costs, and the ratios frame/(read+zlib) (goal <= 1.0) and peak/(the variables'
# values as f64, one record) (goal <= 0.35). Then the same on netCDF-4 copies of the tape in several
# chunkings, each timed against the classic twin in alternated runs (medians and best of FRAME_PASSES):
#   default       the netCDF C library's default chunks, deflate 4, shuffle
#   level         one chunk per level of a volume, deflate 4, shuffle
#   wrf           as WRF chunks a field: one time, all levels, a quarter of the plane (halved again while
#                 over 32e6 values), deflate 2, shuffle
#   record        one chunk per whole record, deflate 4, shuffle
#   records       FRAME_RECORDS_PER_CHUNK (2) records per chunk, deflate 1, shuffle; the tape holds that
#                 many records and the frame reads the first (its classic twin holds the first alone)
#   uncompressed  the default chunks unfiltered (as nccopy writes a classic tape)
#   contiguous    netCDF-4 contiguous, no filter
# FRAME_CHUNKINGS="default level wrf record records uncompressed contiguous" picks them (FRAME_NC4=0 skips
# them all); FRAME_DEFLATE=N gives every deflated chunking level N (0: the chunks without a filter),
# FRAME_SHUFFLE=0 leaves shuffle out, FRAME_FLETCHER32=1 adds a Fletcher-32 checksum to every chunked tape.
# Goals: frame <= 1.15 x the classic twin's frame, peak <= 0.15 x the values as f64 or 1.5 x the classic
# twin's peak, whichever is larger; each published frame must equal the classic tape's byte for byte.
# FRAME_CPUS=LIST runs every timed frame under `taskset -c LIST` (the pool is one worker per processor).
# FRAME_POOLS="1 2 4 8" (the default; "none" skips) the pool sizes of the sweep: each tape and its classic
# twin under `taskset -c 0-(N-1)`, FRAME_POOL_PASSES times each (default 1), time/classic and peak/f64.
# With OLD_VELMORA=path that velmora runs alternated with ours on every tape (and in the sweep), its frames
# must equal ours byte for byte, and its medians and ratios are printed beside ours; VELMORA=path measures
# that binary in place of the build directory's. FRAME_PEERS=0 skips the libnetcdf and zlib peers. The read
# is also timed into buffers with the huge-page hint our reader gives its own: first-touch page faults are
# much of its cost. A table of every tape's medians ends the run. Not part of CI: the full tape is 1.2 GB.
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
velmora=${VELMORA:-$build/apps/velmora/velmora}
bin=$build/bench/frame

peers=${FRAME_PEERS:-1}
needed=("$velmora")
[[ $peers == 0 ]] || needed+=("$bin/bench_frame_read" "$bin/bench_frame_zlib")
[[ -z ${OLD_VELMORA:-} ]] || needed+=("$OLD_VELMORA")
for p in "${needed[@]}"; do
  [[ -x $p ]] || { echo "no $p: build velmora and the bench targets in $build first" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed for the peak memory" >&2; exit 2; }

rows=$(awk -v s="$scale" 'BEGIN { r = int(721 * s); print r < 8 ? 8 : r }')
cols=$(awk -v s="$scale" 'BEGIN { c = int(1440 * s); print c < 8 ? 8 : c }')
dx=$(awk -v c="$cols" 'BEGIN { printf "%.3f", 40031555.89280873 / c }')
mkdir -p "$scratch"
# The tape being measured and the classic twin, each linked under the name velmora reads the valid time
# from; each program writes into its own out.
tape=$scratch/tape/wrfout_d01_2024-01-01_06:00:00
twin=$scratch/twin/wrfout_d01_2024-01-01_06:00:00
mkdir -p "$scratch/tape" "$scratch/twin"
out=$scratch/out
keep=${FRAME_KEEP_TAPE:-0}
# Kept tapes live beside the run, one file per size and format; the one being measured is linked under
# the name velmora reads the valid time from.
kept() { echo "$scratch/wrfout_d01_2024-01-01_06:00:00.${rows}x${cols}x${levels}.$1"; }
if [[ $keep == 1 ]]; then
  trap 'rm -rf "$out"* "$scratch/tape" "$scratch/twin"' EXIT
else
  trap 'rm -rf "$out"* "$scratch/tape" "$scratch/twin" "$scratch"/wrfout_d01_2024-01-01_06:00:00.*' EXIT
fi

vars="XLAT XLONG HGT T2 PSFC RAINNC RAINC U10 V10 P PB QCLOUD QICE QSNOW U V"

cpus=${FRAME_CPUS:-}
old=${OLD_VELMORA:-}
deflate=${FRAME_DEFLATE:-}
filters=()
[[ ${FRAME_SHUFFLE:-1} == 0 ]] || filters+=(--shuffle)
[[ ${FRAME_FLETCHER32:-0} == 0 ]] || filters+=(--fletcher32)
per_chunk=${FRAME_RECORDS_PER_CHUNK:-2}
pools=${FRAME_POOLS:-1 2 4 8}
[[ $pools == none ]] && pools=

# frame_run VELMORA TAPE OUT CPUS: one frame action, its published file checked for; prints "seconds
# peak-KiB".
frame_run() {
  local program=$1 file=$2 dir=$3 on=$4 request stats
  local pin=()
  [[ -z $on ]] || pin=(taskset -c "$on")
  request=$(printf '{"action":"frame","tape":"%s","out":"%s","id":"bench","init":"2024-01-01T00:00:00Z"}' "$file" "$dir")
  rm -rf "$dir"
  stats=$(printf '%s' "$request" | "${pin[@]}" /usr/bin/time -f '%e %M' "$program" 2>&1 >"$dir.response")
  grep -q '"key":"f006"' "$dir.response" ||
    { echo "frame of $program on $file failed: $(cat "$dir.response") $stats" >&2; exit 1; }
  tail -n 1 <<<"$stats"
}

# same_frame DIR WHAT: DIR's frame must be the classic tape's.
same_frame() {
  cmp -s "$1/f006.js" "$scratch/classic.js" || { echo "the $2 frame differs from the classic tape's" >&2; exit 1; }
}

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
least() { printf '%s\n' "$@" | sort -g | head -n 1; }
most() { printf '%s\n' "$@" | sort -g | tail -n 1; }

# f64_values TAPE: the values of the first record of the variables the frame reads.
f64_values() {
  # shellcheck disable=SC2086
  "$python" - "$1" $vars <<'PY'
import sys
import netCDF4
ds = netCDF4.Dataset(sys.argv[1])
n = 0
for name in sys.argv[2:]:
    if name in ds.variables:
        v = ds.variables[name]
        shape = list(v.shape)
        if v.dimensions and ds.dimensions[v.dimensions[0]].isunlimited() and shape[0] > 1:
            shape[0] = 1
        count = 1
        for s in shape:
            count *= s
        n += count
print(n)
PY
}

summary=()

# measure LABEL KIND GOAL TAPE-OPTIONS...: writes the tape (or reuses a kept one), times the frame action
# on it against the classic twin (ours and the old velmora's, alternated), both peers on it, and the pool
# sweep.
measure() {
  local label=$1 kind=$2 goal=$3 peak_goal=$4
  shift 4
  local file
  file=$(kept "$kind")
  if [[ $keep != 1 || ! -s $file ]]; then
    "$python" "$here/tests/fixtures/velmora_tape.py" tape "$file" --rows "$rows" --cols "$cols" --levels "$levels" \
      --dx "$dx" "$@"
  fi
  ln -sf "$file" "$tape"
  cat "$file" >/dev/null  # every side reads from the page cache
  [[ $kind == classic ]] || cat "$(kept classic)" >/dev/null

  local n_values
  n_values=$(f64_values "$tape")
  local ts=() ms=() cts=() cms=() ots=() oms=() octs=() ocms=() t m r
  for ((i = 0; i < passes; i++)); do
    r=$(frame_run "$velmora" "$tape" "$out" "$cpus"); read -r t m <<<"$r"; ts+=("$t"); ms+=("$m")
    if [[ $kind == classic ]]; then
      cp "$out/f006.js" "$scratch/classic.js"
    else
      same_frame "$out" "$label"
    fi
    if [[ -n $old ]]; then
      r=$(frame_run "$old" "$tape" "$out.old" "$cpus"); read -r t m <<<"$r"; ots+=("$t"); oms+=("$m")
      same_frame "$out.old" "$label ($old)"
    fi
    [[ $kind == classic ]] && continue
    r=$(frame_run "$velmora" "$twin" "$out.twin" "$cpus"); read -r t m <<<"$r"; cts+=("$t"); cms+=("$m")
    same_frame "$out.twin" "classic twin's"
    if [[ -n $old ]]; then
      r=$(frame_run "$old" "$twin" "$out.twin" "$cpus"); read -r t m <<<"$r"; octs+=("$t"); ocms+=("$m")
      same_frame "$out.twin" "classic twin's ($old)"
    fi
  done
  if [[ $kind == classic ]]; then cts=("${ts[@]}"); cms=("${ms[@]}"); octs=("${ots[@]}"); ocms=("${oms[@]}"); fi
  local frame best_frame peak twin_frame twin_peak
  frame=$(median "${ts[@]}"); best_frame=$(least "${ts[@]}"); peak=$(median "${ms[@]}")
  twin_frame=$(median "${cts[@]}"); twin_peak=$(median "${cms[@]}")

  local held_line=
  if [[ -x $bin/bench_frame_held && $kind != classic && -z ${VELMORA:-} ]]; then
    rm -rf "$out.held"
    held_line=$("$bin/bench_frame_held" "$tape" "$out.held" "$n_values" 2>&1 || true)
    rm -rf "$out.held"
  fi
  echo "== $label tape ($(du -mL "$tape" | cut -f1) MB on disk)"
  [[ -n $held_line ]] && echo "memory: $held_line"
  awk -v f="$frame" -v bf="$best_frame" -v pk="$peak" -v mp="$(most "${ms[@]}")" -v cf="$twin_frame" \
    -v cp="$twin_peak" -v n="$n_values" -v k="$passes" -v kind="$kind" 'BEGIN {
    printf "frame action   %8.3f s wall (median of %d, best %.3f), peak RSS %.1f MiB (median; highest %.1f MiB)\n",
      f, k, bf, pk / 1024, mp / 1024
    if (kind != "classic")
      printf "classic twin   %8.3f s wall (median, alternated), peak RSS %.1f MiB\n", cf, cp / 1024
    printf "ratio frame / classic twin %.3f (goal <= 1.15); peak / f64 bytes %.3f, peak / classic twin %.3f",
      f / cf, pk * 1024 / (n * 8), pk / cp
    pgoal = 0.15 * n * 8 > 1.5 * cp * 1024 ? 0.15 * n * 8 : 1.5 * cp * 1024
    printf " (goal <= %.1f MiB)\n", pgoal / 1048576
  }'
  local row
  row=$(awk -v l="$label" -v f="$frame" -v pk="$peak" -v cf="$twin_frame" -v cp="$twin_peak" -v n="$n_values" 'BEGIN {
    printf "| %s | %.2f s | %.3f | %.0f MiB | %.3f |", l, f, f / cf, pk / 1024, pk * 1024 / (n * 8) }')
  if [[ -n $old ]]; then
    local old_frame old_peak old_twin_frame old_twin_peak
    old_frame=$(median "${ots[@]}"); old_peak=$(median "${oms[@]}")
    old_twin_frame=$(median "${octs[@]}"); old_twin_peak=$(median "${ocms[@]}")
    echo "same frames from $old"
    awk -v f="$frame" -v pk="$peak" -v of="$old_frame" -v op="$old_peak" -v bf="$(least "${ots[@]}")" \
      -v cf="$old_twin_frame" -v cp="$old_twin_peak" -v n="$n_values" -v kind="$kind" 'BEGIN {
      printf "old velmora    %8.3f s wall (median, best %.3f), peak RSS %.1f MiB", of, bf, op / 1024
      if (kind != "classic") printf "; its classic twin %.3f s, %.1f MiB", cf, cp / 1024
      printf "\nold: ratio frame / classic twin %.3f, peak / f64 bytes %.3f; ours / old: frame %.3f, peak %.3f\n",
        of / cf, op * 1024 / (n * 8), f / of, pk / op
    }'
    row+=$(awk -v f="$old_frame" -v pk="$old_peak" -v cf="$old_twin_frame" -v n="$n_values" 'BEGIN {
      printf " %.2f s | %.3f | %.0f MiB | %.3f |", f, f / cf, pk / 1024, pk * 1024 / (n * 8) }')
  fi
  summary+=("$row")

  # The sweep: the program sizes its pool from the processors it may run on.
  local p pool_passes=${FRAME_POOL_PASSES:-1}
  for p in $pools; do
    local on="0-$((p - 1))" pts=() pms=() pcts=() opts=() opms=() opcts=()
    for ((i = 0; i < pool_passes; i++)); do
      r=$(frame_run "$velmora" "$tape" "$out.pool" "$on"); read -r t m <<<"$r"; pts+=("$t"); pms+=("$m")
      same_frame "$out.pool" "$label (pool of $p)"
      if [[ -n $old ]]; then
        r=$(frame_run "$old" "$tape" "$out.pool" "$on"); read -r t m <<<"$r"; opts+=("$t"); opms+=("$m")
      fi
      if [[ $kind == classic ]]; then
        pcts+=("${pts[-1]}"); [[ -z $old ]] || opcts+=("${opts[-1]}")
        continue
      fi
      r=$(frame_run "$velmora" "$twin" "$out.pool" "$on"); read -r t _ <<<"$r"; pcts+=("$t")
      if [[ -n $old ]]; then r=$(frame_run "$old" "$twin" "$out.pool" "$on"); read -r t _ <<<"$r"; opcts+=("$t"); fi
    done
    awk -v p="$p" -v f="$(median "${pts[@]}")" -v m="$(median "${pms[@]}")" -v c="$(median "${pcts[@]}")" \
      -v n="$n_values" 'BEGIN {
      printf "pool of %d: %.3f s, time / classic twin %.3f, peak %.1f MiB, peak / f64 bytes %.3f", p, f, f / c,
        m / 1024, m * 1024 / (n * 8) }'
    if [[ -n $old ]]; then
      awk -v f="$(median "${opts[@]}")" -v m="$(median "${opms[@]}")" -v c="$(median "${opcts[@]}")" \
        -v n="$n_values" 'BEGIN {
        printf "; old: %.3f s, %.3f, %.1f MiB, %.3f", f, f / c, m / 1024, m * 1024 / (n * 8) }'
    fi
    echo
  done
  rm -rf "$out.pool"*

  if [[ $peers != 0 ]]; then
    local t_read var_bytes t_read_thp t_zlib body_bytes z_bytes
    # shellcheck disable=SC2086
    read -r t_read var_bytes _ _ < <("$bin/bench_frame_read" "$tape" "$passes" $vars)
    # shellcheck disable=SC2086
    read -r t_read_thp _ _ _ < <("$bin/bench_frame_read" "$tape" "$passes" --thp $vars)
    read -r t_zlib body_bytes z_bytes _ < <("$bin/bench_frame_zlib" "$out/f006.js" "$passes")
    awk -v f="$best_frame" -v pk="$peak" -v r="$t_read" -v q="$t_read_thp" -v z="$t_zlib" -v vb="$var_bytes" \
      -v n="$n_values" -v bb="$body_bytes" -v zb="$z_bytes" -v goal="$goal" -v pgoal="$peak_goal" 'BEGIN {
      printf "variables read: %.1f MB of values (%.1f MB as f64); body %.1f MB, zlib 9 -> %.2f MB\n",
        vb / 1e6, n * 8 / 1e6, bb / 1e6, zb / 1e6
      printf "netcdf read    %8.3f s\n", r
      printf "netcdf read    %8.3f s into huge-page buffers\n", q
      printf "zlib level 9   %8.3f s\n", z
      printf "ratio frame (best)/(read+zlib) %.3f (goal <= %s)\n", f / (r + z), goal
      printf "ratio frame (best)/(read+zlib) %.3f with huge-page buffers on the read side\n", f / (q + z)
      printf "ratio peak/f64 bytes %.3f (goal <= %s); peak/variable bytes %.3f\n", pk * 1024 / (n * 8), pgoal,
        pk * 1024 / vb
    }'
  fi
  last_file=$file
  last_options=("$@")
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

# measure_extra: the netCDF-4 tape measured last against the same with extra variables.
measure_extra() {
  local n=$FRAME_EXTRA_VARS plain=$last_file extra=$last_file-x$FRAME_EXTRA_VARS
  if [[ $keep != 1 || ! -s $extra ]]; then
    "$python" "$here/tests/fixtures/velmora_tape.py" tape "$extra" --rows "$rows" --cols "$cols" --levels "$levels" \
      --dx "$dx" "${last_options[@]}" --extra-vars "$n"
  fi
  local s_plain s_extra f_plain f_extra
  s_plain=$(best_time "$plain" static)
  s_extra=$(best_time "$extra" static)
  f_plain=$(best_time "$plain" frame)
  f_extra=$(best_time "$extra" frame)
  cmp -s "$out/f006.js" "$scratch/classic.js" || { echo "the frame of the tape with $n extra variables differs" >&2; exit 1; }
  echo "== $(basename "$plain") with $n extra variables ($(du -mL "$extra" | cut -f1) MB on disk)"
  awk -v sp="$s_plain" -v se="$s_extra" -v fp="$f_plain" -v fe="$f_extra" -v k="$passes" 'BEGIN {
    printf "static %8.4f s plain, %8.4f s with them (best of %d)\n", sp, se, k
    printf "frame  %8.4f s plain, %8.4f s with them\n", fp, fe
    printf "ratio static extra/plain %.3f (goal <= 1.5); frame extra/plain %.3f (goal <= 1.5)\n", se / sp, fe / fp
  }'
}

last_file=
last_options=()
echo "tape: $rows x $cols x $levels levels${cpus:+, on processors $cpus}; $(uptime | sed 's/.*load/load/')"
measure classic classic 1.0 0.35 --times 2024-01-01_06:00:00
ln -sf "$(kept classic)" "$twin"
# deflated LEVEL: the filter options of a deflated tape (level LEVEL unless FRAME_DEFLATE says).
deflated() {
  local d=${deflate:-$1}
  if [[ $d == 0 ]]; then echo --chunked "${filters[@]/--shuffle/}"; else echo --deflate "$d" "${filters[@]}"; fi
}
filter_name() {
  local d=${deflate:-$1} f=""
  if [[ $d == 0 ]]; then f="no deflate"; else f="deflate $d"; [[ ${FRAME_SHUFFLE:-1} == 0 ]] || f+=", shuffle"; fi
  [[ ${FRAME_FLETCHER32:-0} == 0 ]] || f+=", Fletcher-32"
  echo "$f"
}
one_time=(--times 2024-01-01_06:00:00)
if [[ ${FRAME_NC4:-1} != 0 ]]; then
  fl=()
  [[ ${FRAME_FLETCHER32:-0} == 0 ]] || fl=(--fletcher32)
  for chunking in ${FRAME_CHUNKINGS:-default level wrf record records uncompressed contiguous}; do
    case $chunking in
      contiguous)
        measure "netCDF-4 (uncompressed, contiguous)" "nc4-$chunking" 0.8 0.25 --format NETCDF4 \
          --chunking contiguous "${one_time[@]}" ;;
      uncompressed)
        # Chunked because of the unlimited dimension, in the library's default chunks, no filter: what
        # nccopy writes from a classic tape without -d.
        measure "netCDF-4 (uncompressed, default chunks${fl:+, Fletcher-32})" "nc4-$chunking${fl:+-f32}" 0.8 0.15 \
          --format NETCDF4 --chunking default "${fl[@]}" "${one_time[@]}" ;;
      default | level | record)
        # shellcheck disable=SC2046
        measure "netCDF-4 ($(filter_name 4), $chunking chunks)" "nc4-$chunking-$(filter_name 4 | tr '[:upper:]' '[:lower:]' | tr -dc 'a-z0-9')" \
          0.8 "$([[ $chunking == record ]] && echo 0.45 || echo 0.25)" --format NETCDF4 $(deflated 4) \
          --chunking "$chunking" "${one_time[@]}" ;;
      wrf)
        # shellcheck disable=SC2046
        measure "netCDF-4 ($(filter_name 2), WRF's chunks)" "nc4-$chunking-$(filter_name 2 | tr '[:upper:]' '[:lower:]' | tr -dc 'a-z0-9')" \
          0.8 0.45 --format NETCDF4 $(deflated 2) --chunking wrf "${one_time[@]}" ;;
      records)
        times=()
        for ((h = 0; h < per_chunk; h++)); do times+=("$(printf '2024-01-01_%02d:00:00' $((6 + h)))"); done
        # shellcheck disable=SC2046
        measure "netCDF-4 ($(filter_name 1), $per_chunk records per chunk)" \
          "nc4-records$per_chunk-$(filter_name 1 | tr '[:upper:]' '[:lower:]' | tr -dc 'a-z0-9')" 0.8 0.45 --format NETCDF4 $(deflated 1) \
          --chunking records --records-per-chunk "$per_chunk" --times "${times[@]}" ;;
      *) echo "unknown chunking $chunking" >&2; exit 2 ;;
    esac
    if [[ ${FRAME_EXTRA_VARS:-0} != 0 ]]; then measure_extra; fi
  done
fi
echo
echo "load at the end: $(uptime | sed 's/.*load/load/')"
if [[ -n $old ]]; then
  echo "| tape | time | / classic | peak | / f64 | old time | / classic | old peak | / f64 |"
  echo "|---|---|---|---|---|---|---|---|---|"
else
  echo "| tape | time | / classic | peak | / f64 |"
  echo "|---|---|---|---|---|"
fi
printf '%s\n' "${summary[@]}"
