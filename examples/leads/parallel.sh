#!/usr/bin/env bash
# Publishes a whole forecast on one machine with its leads at once: static.js from the first tape and every
# lead's frame, each frame given the tape of the lead before it as "previous", so no run waits for another.
#
#   examples/leads/parallel.sh [-j JOBS] INIT OUT ID TAPE...
#   examples/leads/parallel.sh -j 4 2024-01-01T00:00:00Z globe run-2024010100 wrfout_d01_2024-01-01_*
#
# The tapes are given in lead order (WRF's names sort so). JOBS runs go at once (default 2); each sizes its
# worker pool from its processor set, so JOBS runs of a whole machine's pool share the processors: give each
# run its own (taskset) on a machine shared with other work, and leave each the memory a frame takes (see
# the README). velmora is taken from PATH, or VELMORA names it. The responses go to standard output, one line
# each, in the order the runs end; a run that fails prints its line and request on standard error, the others
# still run, and the script exits 1.
set -euo pipefail

usage() {
  echo "usage: $0 [-j JOBS] INIT OUT ID TAPE..." >&2
  exit 2
}
jobs=2
while getopts j: opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
(($# >= 4)) || usage
init=$1 out=$2 id=$3
shift 3
velmora=${VELMORA:-velmora}

# A JSON string of a path or text (the arguments were checked for control characters, which no tape name
# holds and which would need escapes of their own).
json_string() {
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}
for arg in "$init" "$out" "$id" "$@"; do
  if [[ $arg =~ [$'\001'-$'\037'] ]]; then
    echo "$0: a control character in '$arg'" >&2
    exit 2
  fi
done
if ! command -v "$velmora" >/dev/null; then
  echo "$0: no $velmora on PATH (VELMORA names it)" >&2
  exit 2
fi

common="\"out\":$(json_string "$out"),\"id\":$(json_string "$id")"
requests=("{\"action\":\"static\",\"tape\":$(json_string "$1"),$common}")
previous=
for tape in "$@"; do
  request="{\"action\":\"frame\",\"tape\":$(json_string "$tape"),$common,\"init\":$(json_string "$init")"
  if [[ -n $previous ]]; then request+=",\"previous\":$(json_string "$previous")"; fi
  requests+=("$request}")
  previous=$tape
done

# One velmora per request, JOBS at a time.
if ! printf '%s\0' "${requests[@]}" | xargs -0 -n 1 -P "$jobs" bash -c '
    response=$("$0" <<<"$1") || { echo "failed: $1" >&2; exit 1; }
    printf "%s\n" "$response"' "$velmora"; then
  echo "$0: some runs failed (their lines are above)" >&2
  exit 1
fi
