#!/usr/bin/env bash
# A forecast's leads as a Slurm job array, one lead a task: task i publishes the frame of the i-th tape, with
# the tape of the lead before it as "previous", so no task waits for another; task 0 also publishes
# static.js. Submit from the directory the paths are relative to, one task per tape:
#
#   tapes=(wrfout_d01_2024-01-01_*)
#   sbatch --array=0-$((${#tapes[@]} - 1)) examples/leads/slurm-array.sbatch \
#     2024-01-01T00:00:00Z globe run-2024010100 "${tapes[@]}"
#
# velmora is taken from PATH, or VELMORA names it (sbatch passes the environment on). Each task's worker
# pool takes the processors Slurm gives it (--cpus-per-task); give it the memory a frame of these tapes
# takes (the README's figures) with --mem. A task that fails exits 1 with velmora's line in its output file.
#SBATCH --job-name=velmora-leads
#SBATCH --cpus-per-task=4
#SBATCH --output=velmora-leads-%A_%a.out
set -euo pipefail

if (($# < 4)) || [[ -z ${SLURM_ARRAY_TASK_ID:-} ]]; then
  echo "usage: sbatch --array=0-<tapes - 1> $0 INIT OUT ID TAPE..." >&2
  exit 2
fi
init=$1 out=$2 id=$3
shift 3
tapes=("$@")
task=$SLURM_ARRAY_TASK_ID
if ((task >= ${#tapes[@]})); then
  echo "$0: array task $task has no tape (${#tapes[@]} tapes given)" >&2
  exit 2
fi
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
if ((task == 0)); then
  "$velmora" <<<"{\"action\":\"static\",\"tape\":$(json_string "${tapes[0]}"),$common}"
fi
request="{\"action\":\"frame\",\"tape\":$(json_string "${tapes[task]}"),$common,\"init\":$(json_string "$init")"
if ((task > 0)); then request+=",\"previous\":$(json_string "${tapes[task - 1]}")"; fi
"$velmora" <<<"$request}"
