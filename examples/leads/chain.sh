#!/usr/bin/env bash
# Publishes a whole forecast one lead after another, each frame's "previous" the accumulation state the
# frame before it wrote (out/.acc/fNNN.f64, the response's "acc"), so a lead's tape is read once. The runs
# must go in order: a frame reads whatever state stands when it starts (see the README's "Runs at once").
#
#   examples/leads/chain.sh INIT OUT ID TAPE...     (tapes in lead order)
#
# velmora is taken from PATH, or VELMORA names it. The responses go to standard output, one line each; the
# first run that fails ends the chain with its line on standard error and status 1.
set -euo pipefail

if (($# < 4)); then
  echo "usage: $0 INIT OUT ID TAPE..." >&2
  exit 2
fi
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
"$velmora" <<<"{\"action\":\"static\",\"tape\":$(json_string "$1"),$common}"
# The state path as the response writes it, still a JSON string's body: it goes into the next request as is.
acc=
acc_member='"acc":"(([^"\\]|\\.)*)"'
for tape in "$@"; do
  request="{\"action\":\"frame\",\"tape\":$(json_string "$tape"),$common,\"init\":$(json_string "$init")"
  if [[ -n $acc ]]; then request+=",\"previous\":\"$acc\""; fi
  response=$("$velmora" <<<"$request}")
  printf '%s\n' "$response"
  [[ $response =~ $acc_member ]] || { echo "$0: no acc in the response of $tape" >&2; exit 1; }
  acc=${BASH_REMATCH[1]}
done
