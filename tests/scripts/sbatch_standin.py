#!/usr/bin/python3
"""A stand-in for Slurm's sbatch for job arrays: `sbatch [--array=A-B | -a A-B] [--other=value...] SCRIPT ARGS...`
runs every task of the array at once, each a copy of SCRIPT started from a spool directory of its own (as
Slurm starts a batch script, so a script that looks for files beside itself fails here too) in the directory
sbatch was called from, with SLURM_ARRAY_TASK_ID and the other array variables set. It waits for the tasks
(sbatch itself would return at submission), prints each task's output under a header, and exits 1 when a
task failed."""
import os
import shutil
import subprocess
import sys
import tempfile


def main(argv):
    array = None
    i = 0
    while i < len(argv) and argv[i].startswith("-"):
        arg = argv[i]
        if arg.startswith("--array="):
            array = arg[len("--array="):]
        elif arg in ("--array", "-a"):
            i += 1
            array = argv[i]
        elif not arg.startswith("--") or "=" not in arg:
            sys.exit("sbatch stand-in: only --array and --name=value options are understood: %s" % arg)
        i += 1
    if array is None or i >= len(argv):
        sys.exit("sbatch stand-in: usage: sbatch --array=A-B SCRIPT ARGS...")
    first, _, last = array.partition("-")
    tasks = range(int(first), int(last or first) + 1)
    script, args = argv[i], argv[i + 1:]
    job = str(os.getpid())
    spool = tempfile.mkdtemp(prefix="sbatch-standin-")
    try:
        runs = []
        for task in tasks:
            copy = os.path.join(spool, "task%d" % task)
            shutil.copyfile(script, copy)
            os.chmod(copy, 0o755)
            env = dict(os.environ, SLURM_JOB_ID=job, SLURM_ARRAY_JOB_ID=job, SLURM_ARRAY_TASK_ID=str(task),
                       SLURM_ARRAY_TASK_MIN=str(tasks[0]), SLURM_ARRAY_TASK_MAX=str(tasks[-1]),
                       SLURM_ARRAY_TASK_COUNT=str(len(tasks)))
            runs.append((task, subprocess.Popen([copy] + args, env=env, stdout=subprocess.PIPE,
                                                stderr=subprocess.STDOUT)))
        failed = 0
        for task, run in runs:
            out, _ = run.communicate()
            print("== task %d: exit %d" % (task, run.returncode))
            sys.stdout.write(out.decode("utf-8", "replace"))
            failed += run.returncode != 0
        return 1 if failed else 0
    finally:
        shutil.rmtree(spool)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
