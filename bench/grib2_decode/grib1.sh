#!/bin/sh
# GRIB1 decode and conversion benchmark. The simple-packing file of run.sh (FIELDS fields of a 0.25 degree
# global grid, default 24) converted to GRIB1 by ecCodes (grib_set -s edition=1); then, in one run, our
# decoder against ecCodes' decode of it, and the whole brastel conversion against ecCodes' decode (best of
# REPEAT runs, default 3). BASELINE, when given, is another brastel binary timed on the same file, for a
# before/after figure.
#
# usage: bench/grib2_decode/grib1.sh [FIELDS] [BUILD_DIR] [WORK_DIR] [BASELINE]
# BUILD_DIR must be configured with -DTOVRA_BENCH=ON; targets grib1_decode_ours, grib2_decode_eccodes, brastel.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
fields=${1:-24}
build=$(cd "${2:-$here/../../build-bench-grib}" && pwd)  # absolute: the script works in WORK_DIR
work=${3:-${TMPDIR:-/tmp}/grib2_decode_bench}
baseline=${4:-}
repeat=${REPEAT:-3}
ours=$build/bench/grib2_decode/grib1_decode_ours
peer=$build/bench/grib2_decode/grib2_decode_eccodes
brastel=$build/apps/brastel/brastel
for p in "$ours" "$peer" "$brastel" $baseline; do
  [ -x "$p" ] || { echo "missing $p: build targets grib1_decode_ours grib2_decode_eccodes brastel" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"

if [ ! -s "simple_$fields.grib2" ]; then
  grib_set -s gridType=regular_ll,Ni=1440,Nj=721,latitudeOfFirstGridPointInDegrees=90,longitudeOfFirstGridPointInDegrees=0,latitudeOfLastGridPointInDegrees=-90,longitudeOfLastGridPointInDegrees=359.75,iDirectionIncrementInDegrees=0.25,jDirectionIncrementInDegrees=0.25,centre=7,shapeOfTheEarth=6,typeOfFirstFixedSurface=100,level=500,bitsPerValue=16 \
    /usr/share/eccodes/samples/GRIB2.tmpl header.grib2
  /usr/bin/python3 "$here/make_fields.py" header.grib2 "simple_$fields.grib2" "$fields"
fi
f=simple_$fields.grib1
[ -s "$f" ] || grib_set -s edition=1 "simple_$fields.grib2" "$f"

. "$here/best.sh"

# best of $repeat whole conversions by brastel binary $1: prints "seconds peak_rss_kB"
convert() {
  c=""
  rss=0
  i=0
  while [ $i -lt "$repeat" ]; do
    rm -f out_grib1
    read -r t m <<EOF
$(wall "$1" --vtable "$here/Vtable.gfs" --date 2024-01-01_00:00:00 --map-source ncep-gfs --out out_grib1 "$f")
EOF
    if [ -z "$c" ] || [ "$(echo "$t < $c" | bc)" = 1 ]; then c=$t; rss=$m; fi
    i=$((i + 1))
  done
  rm -f time.$$
  echo "$c $rss"
}

cat "$f" > /dev/null
echo "GRIB1 simple packing: $fields fields of 1038240 points ($(($(stat -c %s "$f") / 1048576)) MB); best of $repeat runs; $(uptime)"
o=$(best "$ours" "$f")
e=$(best "$peer" "$f")
agree=yes
[ "${o#* }" = "${e#* }" ] || agree="NO (ours: ${o#* }; eccodes: ${e#* })"
printf '%-22s %9s %9s %7s  %s\n' what ours_s eccodes_s ratio agree
printf '%-22s %9s %9s %7s  %s\n' decode "${o%% *}" "${e%% *}" "$(echo "scale=3; ${o%% *} / ${e%% *}" | bc)" "$agree"
c=$(convert "$brastel")
printf '%-22s %9s %9s %7s  peak RSS %s MB\n' "brastel conversion" "${c%% *}" "${e%% *}" \
  "$(echo "scale=3; ${c%% *} / ${e%% *}" | bc)" "$((${c#* } / 1024))"
if [ -n "$baseline" ]; then
  mv out_grib1 out_grib1.new
  b=$(convert "$baseline")
  same=yes
  cmp -s out_grib1 out_grib1.new || same=NO
  printf '%-22s %9s %9s %7s  peak RSS %s MB; same bytes written: %s\n' "baseline conversion" "${b%% *}" "${e%% *}" \
    "$(echo "scale=3; ${b%% *} / ${e%% *}" | bc)" "$((${b#* } / 1024))" "$same"
fi
