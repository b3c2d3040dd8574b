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
