#!/usr/bin/env bash
# brastel reading its GRIB input from a pipe against the same input from a file. Writes GFS-like 0.25 degree
# GRIB2 sets of about 200 MB and 700 MB (bench/grib2_decode/make_fields.py over an ecCodes-written header;
# SIZES lists the field counts, default "96 336"), then converts each from the file and from `<(cat file)`
# (best of REPEAT runs, default 3) and times `cat file | wc -c` beside them. Each input is converted twice:
# with every field selected (bench/grib2_decode/Vtable.gfs: the decoding and the write dominate) and with
# the temperatures alone (a fifth of the fields: the read weighs most). Prints, per input, the wall
# seconds, the ratio pipe / (file + cat | wc -c), whose bar is 1.5, the peak resident size of each
# conversion beside input + output, and what the pipe's run holds beyond the file's, whose bar is the input:
# both runs hold the records and the decoder's working memory, the pipe's the input on top. Not part of CI: it needs about 3 GB of disk and a quiet machine.
#
# usage: bench/brastel_pipe/run.sh [brastel binary] [scratch directory]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
brastel=${1:-$here/../../build/apps/brastel/brastel}
work=${2:-${TMPDIR:-/tmp}/brastel_pipe_bench}
repeat=${REPEAT:-3}
sizes=${SIZES:-96 336}
all=$here/../grib2_decode/Vtable.gfs
[[ -x $brastel ]] || { echo "no brastel binary at $brastel (pass its path as the first argument)" >&2; exit 2; }
brastel=$(realpath "$brastel")  # the script works in the scratch directory
mkdir -p "$work"
cd "$work"
trap 'rm -f out.int time.txt' EXIT

if [[ ! -s header.grib2 ]]; then
  grib_set -s gridType=regular_ll,Ni=1440,Nj=721,latitudeOfFirstGridPointInDegrees=90,longitudeOfFirstGridPointInDegrees=0,latitudeOfLastGridPointInDegrees=-90,longitudeOfLastGridPointInDegrees=359.75,iDirectionIncrementInDegrees=0.25,jDirectionIncrementInDegrees=0.25,centre=7,shapeOfTheEarth=6,typeOfFirstFixedSurface=100,level=500,bitsPerValue=16 \
    /usr/share/eccodes/samples/GRIB2.tmpl header.grib2
fi

# The temperature row of the full Vtable, between its header and its closing separator.
{ head -n 4 "$all"; tail -n 1 "$all"; } > Vtable.tt

now() { date +%s%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

# convert VTABLE INPUT: one conversion of INPUT (a path, /dev/fd/N for a pipe) under /usr/bin/time -v; prints
# its wall seconds and peak resident kB, and leaves out.int.
convert() {
  rm -f out.int
  local s e
  s=$(now)
  /usr/bin/time -v -o time.txt "$brastel" --vtable "$1" --date 2024-01-01_00:00:00 --map-source ncep-gfs \
    --out out.int "$2" > /dev/null
  e=$(now)
  echo "$(seconds "$s" "$e") $(awk -F': ' '/Maximum resident set size/ { print $2 }' time.txt)"
}

printf '%-8s %-6s %8s %8s %8s %8s %5s  %9s %9s %9s %9s %5s\n' input_MB vtable file_s pipe_s catwc_s ratio bar \
  file_rss pipe_rss in+out_MB pipe-file bar
for fields in $sizes; do
  f=simple_$fields.grib2
  [[ -s $f ]] || /usr/bin/python3 "$here/../grib2_decode/make_fields.py" header.grib2 "$f" "$fields"
  for vtable in all tt; do
    v=$all
    [[ $vtable == all ]] || v=Vtable.tt
    cat "$f" > /dev/null
    best_file= best_pipe= best_cat= rss_file=0 rss_pipe=0
    for ((i = 0; i < repeat; i++)); do
      read -r t m < <(convert "$v" "$f")
      out_bytes=$(stat -c %s out.int)
      [[ -z $best_file ]] || awk -v a="$t" -v b="$best_file" 'BEGIN { exit !(a < b) }' && rss_file=$m
      best_file=$(min "$best_file" "$t")
      cp out.int from_file.int
      read -r t m < <(convert "$v" <(cat "$f"))
      cmp -s out.int from_file.int || { echo "the pipe's output differs from the file's" >&2; exit 1; }
      [[ -z $best_pipe ]] || awk -v a="$t" -v b="$best_pipe" 'BEGIN { exit !(a < b) }' && rss_pipe=$m
      best_pipe=$(min "$best_pipe" "$t")
      s=$(now)
      cat "$f" | wc -c > /dev/null
      e=$(now)
      best_cat=$(min "$best_cat" "$(seconds "$s" "$e")")
    done
    rm -f from_file.int
    in_bytes=$(stat -c %s "$f")
    held_kb=$(((in_bytes + out_bytes) / 1024))
    ratio=$(awk -v p="$best_pipe" -v f="$best_file" -v c="$best_cat" 'BEGIN { printf "%.2f", p / (f + c) }')
    bar=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.5) ? "ok" : "OVER" }')
    extra_kb=$((rss_pipe - rss_file))
    printf '%-8s %-6s %8s %8s %8s %8s %5s  %9s %9s %9s %9s %5s\n' "$((in_bytes / 1048576))" "$vtable" \
      "$best_file" "$best_pipe" "$best_cat" "$ratio" "$bar" "$((rss_file / 1024))" "$((rss_pipe / 1024))" \
      "$((held_kb / 1024))" "$((extra_kb / 1024))" "$( ((extra_kb <= in_bytes / 1024)) && echo ok || echo OVER)"
  done
done
