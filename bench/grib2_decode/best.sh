# Sourced by run.sh and grib1.sh. best CMD...: runs CMD $repeat times and prints the fastest run's seconds,
# then its output line without the "seconds=" field.
best() {
  b=""
  i=0
  while [ $i -lt "$repeat" ]; do
    line=$("$@")
    t=${line##*seconds=}
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
    i=$((i + 1))
  done
  echo "$b ${line% seconds=*}"
}

# wall CMD...: runs CMD once, its standard output discarded, and prints its wall seconds to the tenth of a
# millisecond and its peak RSS in kB. /usr/bin/time's own %e counts hundredths, too coarse for a conversion
# that takes a few of them.
wall() {
  s=$(date +%s%N)
  /usr/bin/time -f '%M' -o time.$$ "$@" > /dev/null
  e=$(date +%s%N)
  echo "$(echo "scale=4; ($e - $s) / 1000000000" | bc) $(cat time.$$)"
}
