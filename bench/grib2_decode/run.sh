#!/bin/sh
# GRIB2 decode and conversion benchmark. Writes 0.25 degree global GRIB2 files of FIELDS fields (default 300)
# in simple packing, complex packing, CCSDS and JPEG 2000 (ecCodes repacks the simple file; its complex packer
# writes no spatial differencing) and complex packing with second-order spatial differencing (make_spatial.py
# rewrites the simple file), then, in one run, times our decoder against ecCodes on each (best of REPEAT runs, default 3)
# and the whole brastel conversion of each file against ecCodes' decode and our own decode of the same fields.
#
# usage: bench/grib2_decode/run.sh [FIELDS] [BUILD_DIR] [WORK_DIR]
# BUILD_DIR must be configured with -DTOVRA_BENCH=ON; targets grib2_decode_ours, grib2_decode_eccodes, brastel.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
fields=${1:-300}
build=$(cd "${2:-$here/../../build-bench-grib}" && pwd)  # absolute: the script works in WORK_DIR
work=${3:-${TMPDIR:-/tmp}/grib2_decode_bench}
repeat=${REPEAT:-3}
ours=$build/bench/grib2_decode/grib2_decode_ours
peer=$build/bench/grib2_decode/grib2_decode_eccodes
brastel=$build/apps/brastel/brastel
for p in "$ours" "$peer" "$brastel"; do
  [ -x "$p" ] || { echo "missing $p: build targets grib2_decode_ours grib2_decode_eccodes brastel" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"

if [ ! -s "simple_$fields.grib2" ]; then
  grib_set -s gridType=regular_ll,Ni=1440,Nj=721,latitudeOfFirstGridPointInDegrees=90,longitudeOfFirstGridPointInDegrees=0,latitudeOfLastGridPointInDegrees=-90,longitudeOfLastGridPointInDegrees=359.75,iDirectionIncrementInDegrees=0.25,jDirectionIncrementInDegrees=0.25,centre=7,shapeOfTheEarth=6,typeOfFirstFixedSurface=100,level=500,bitsPerValue=16 \
    /usr/share/eccodes/samples/GRIB2.tmpl header.grib2
  /usr/bin/python3 "$here/make_fields.py" header.grib2 "simple_$fields.grib2" "$fields"
fi
[ -s "complex_$fields.grib2" ] ||
  grib_set -r -s packingType=grid_complex_spatial_differencing "simple_$fields.grib2" "complex_$fields.grib2"
[ -s "spatial_$fields.grib2" ] ||
  /usr/bin/python3 "$here/make_spatial.py" "simple_$fields.grib2" "spatial_$fields.grib2"
[ -s "ccsds_$fields.grib2" ] || grib_set -r -s packingType=grid_ccsds "simple_$fields.grib2" "ccsds_$fields.grib2"
[ -s "jpeg_$fields.grib2" ] || grib_set -r -s packingType=grid_jpeg "simple_$fields.grib2" "jpeg_$fields.grib2"

. "$here/best.sh"

echo "decode: $fields fields of 1038240 points per file; best of $repeat runs"
printf '%-8s %9s %9s %7s  %s\n' packing ours_s eccodes_s ratio agree
for packing in simple complex spatial ccsds jpeg; do
  f=${packing}_$fields.grib2
  cat "$f" > /dev/null
  o=$(best "$ours" "$f")
  e=$(best "$peer" "$f")
  agree=yes
  [ "${o#* }" = "${e#* }" ] || agree="NO (ours: ${o#* }; eccodes: ${e#* })"
  printf '%-8s %9s %9s %7s  %s\n' "$packing" "${o%% *}" "${e%% *}" "$(echo "scale=3; ${o%% *} / ${e%% *}" | bc)" "$agree"
  echo "$packing ${o%% *} ${e%% *}" >> decode_times.$$
done

echo
echo "conversion: brastel --vtable Vtable.gfs (every field selected) against ecCodes' and our decode of the same fields"
printf '%-8s %9s %9s %9s %9s %12s %9s\n' packing convert_s eccodes_s vs_ecc ours_s peak_rss_MB file_MB
for packing in simple complex spatial ccsds jpeg; do
  f=${packing}_$fields.grib2
  d=$(awk -v p="$packing" '$1 == p { print $2 }' decode_times.$$)
  ed=$(awk -v p="$packing" '$1 == p { print $3 }' decode_times.$$)
  c=""
  rss=0
  i=0
  while [ $i -lt "$repeat" ]; do
    rm -f "out_$packing"
    read -r t m <<EOF
$(wall "$brastel" --vtable "$here/Vtable.gfs" --date 2024-01-01_00:00:00 --map-source ncep-gfs --out "out_$packing" "$f")
EOF
    if [ -z "$c" ] || [ "$(echo "$t < $c" | bc)" = 1 ]; then c=$t; rss=$m; fi
    i=$((i + 1))
  done
  printf '%-8s %9s %9s %9s %9s %12s %9s\n' "$packing" "$c" "$ed" "$(echo "scale=3; $c / $ed" | bc)" "$d" \
    "$((rss / 1024))" "$(($(stat -c %s "$f") / 1048576))"
done
rm -f decode_times.$$ time.$$
