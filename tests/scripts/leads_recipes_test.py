#!/usr/bin/python3
"""The forecast recipes of examples/leads on 12 small tapes: the one-machine recipe (xargs -P) and the Slurm
array (through a stand-in sbatch that runs the tasks at once) publish the same files, byte for byte, as the
chain that runs the leads in order with each frame's "previous" the state the frame before it wrote.

The chain reads a lead's accumulation back from out/.acc/fNNN.f64, the others from the earlier lead's tape.
Both give the same precipitation rate as long as the state holds exactly the tape's RAINNC + RAINC as 64-bit
floats (and its record the tape's valid time), which is checked here too, so every file (static.js, the
frames, the states and their records) is compared whole. The chain's frames are also checked against the
independent oracle of the tape fixture script, so the comparison is not one of equally wrong files.

Usage: leads_recipes_test.py <velmora> <examples/leads directory> <tests/fixtures/velmora_tape.py>"""
import datetime
import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

import netCDF4
import numpy as np

VELMORA = RECIPES = TAPE_PY = None
STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sbatch_standin.py")
INIT = "2024-01-01T00:00:00Z"
LEADS = 12
STEP_HOURS = 3


def run(cmd, cwd, env=None, check=True):
    done = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and done.returncode != 0:
        raise AssertionError("%s exited %d\nstdout:\n%s\nstderr:\n%s" % (cmd, done.returncode, done.stdout,
                                                                       done.stderr))
    return done


def tree(top):
    """Every file under top (.acc included) by its path relative to top, with its bytes."""
    files = {}
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, top)] = f.read()
    return files


class LeadsRecipes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="leads-recipes-")
        cls.work = cls.tmp.name
        os.mkdir(os.path.join(cls.work, "tapes"))
        start = datetime.datetime(2024, 1, 1)
        cls.valid = [start + datetime.timedelta(hours=STEP_HOURS * i) for i in range(LEADS)]
        # Relative paths in lead order, as the recipes are given them; the rain grows with the seed.
        cls.tapes = ["tapes/wrfout_d01_%s" % t.strftime("%Y-%m-%d_%H:%M:%S") for t in cls.valid]
        batch = os.path.join(cls.work, "tapes.batch")
        with open(batch, "w") as f:
            for i, (tape, t) in enumerate(zip(cls.tapes, cls.valid)):
                f.write("tape %s --times %s --seed %d --rows 7 --cols 12 --levels 4\n" %
                        (shlex.quote(os.path.join(cls.work, tape)), t.strftime("%Y-%m-%d_%H:%M:%S"), i))
        run([sys.executable, TAPE_PY, "batch", batch], cls.work)
        cls.env = dict(os.environ, VELMORA=VELMORA)
        cls.chain = run(["bash", os.path.join(RECIPES, "chain.sh"), INIT, "chain", "run1"] + cls.tapes,
                        cls.work, cls.env)
        cls.parallel = run(["bash", os.path.join(RECIPES, "parallel.sh"), "-j", "6", INIT, "parallel", "run1"]
                           + cls.tapes, cls.work, cls.env)
        # The submission as the recipe's own comment writes it, with the stand-in as sbatch.
        bin_dir = os.path.join(cls.work, "bin")
        os.mkdir(bin_dir)
        os.symlink(STANDIN, os.path.join(bin_dir, "sbatch"))
        array_env = dict(cls.env, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        cls.array = run(["bash", "-c", 'tapes=(tapes/wrfout_d01_*); sbatch --array=0-$((${#tapes[@]} - 1)) '
                         '"$0" %s array run1 "${tapes[@]}"' % INIT, os.path.join(RECIPES, "slurm-array.sbatch")],
                        cls.work, array_env)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def stems(self):
        return ["f%03d" % (STEP_HOURS * i) for i in range(LEADS)]

    def test_the_chain_publishes_every_lead_and_its_state(self):
        expected = {"static.js"}
        for s in self.stems():
            expected |= {s + ".js", ".acc/%s.f64" % s, ".acc/%s.json" % s}
        self.assertEqual(set(tree(os.path.join(self.work, "chain"))), expected)
        responses = [json.loads(line) for line in self.chain.stdout.splitlines()]
        self.assertEqual([r.get("key") for r in responses[1:]], self.stems())
        self.assertEqual(responses[1]["acc"], "chain/.acc/f000.f64")

    def test_parallel_and_array_publish_the_chains_files(self):
        chain = tree(os.path.join(self.work, "chain"))
        for recipe in ("parallel", "array"):
            with self.subTest(recipe=recipe):
                got = tree(os.path.join(self.work, recipe))
                self.assertEqual(sorted(got), sorted(chain))
                for name in sorted(chain):
                    self.assertEqual(got[name], chain[name], "%s/%s differs from the chain's" % (recipe, name))
        self.assertEqual(len(self.parallel.stdout.splitlines()), LEADS + 1)
        self.assertEqual(self.array.stdout.count("== task "), LEADS)
        self.assertNotIn("exit 1", self.array.stdout)

    def test_a_state_holds_its_tapes_accumulation(self):
        for s, tape, t in zip(self.stems(), self.tapes, self.valid):
            with netCDF4.Dataset(os.path.join(self.work, tape)) as nc:
                nc.set_auto_mask(False)
                rain = (np.asarray(nc["RAINC"][0], dtype="<f8") + np.asarray(nc["RAINNC"][0], dtype="<f8")).ravel()
            with open(os.path.join(self.work, "chain/.acc/%s.f64" % s), "rb") as f:
                self.assertEqual(f.read(), rain.tobytes(), s)
            with open(os.path.join(self.work, "chain/.acc/%s.json" % s)) as f:
                self.assertEqual(json.load(f)["valid"], t.strftime("%Y-%m-%dT%H:%M:%SZ"), s)
        # The rates compared are not all zero: the accumulation grows from lead to lead.
        first = np.fromfile(os.path.join(self.work, "chain/.acc/f000.f64"), "<f8")
        second = np.fromfile(os.path.join(self.work, "chain/.acc/f003.f64"), "<f8")
        self.assertTrue((second > first).any())

    def test_the_chains_frames_match_the_oracle(self):
        batch = os.path.join(self.work, "check.batch")
        chain = os.path.join(self.work, "chain")
        with open(batch, "w") as f:
            f.write("check-frame %s %s\n" % (shlex.quote(os.path.join(chain, "static.js")),
                                             shlex.quote(os.path.join(self.work, self.tapes[0]))))
            for i, (s, tape) in enumerate(zip(self.stems(), self.tapes)):
                line = "check-frame %s %s" % (shlex.quote(os.path.join(chain, s + ".js")),
                                              shlex.quote(os.path.join(self.work, tape)))
                if i > 0:
                    line += " --prev-tape %s --dt %d" % (shlex.quote(os.path.join(self.work, self.tapes[i - 1])),
                                                         STEP_HOURS)
                f.write(line + "\n")
        out = run([sys.executable, TAPE_PY, "batch", batch], self.work).stdout
        self.assertEqual(out.count("ok "), LEADS + 1, out)

    def test_a_failed_lead_fails_the_parallel_run_and_not_the_others(self):
        tapes = list(self.tapes)
        tapes[5] = "tapes/missing"
        done = run(["bash", os.path.join(RECIPES, "parallel.sh"), "-j", "4", INIT, "broken", "run1"] + tapes,
                   self.work, self.env, check=False)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("velmora: tapes/missing: ", done.stderr)
        self.assertIn('failed: {"action":"frame","tape":"tapes/missing"', done.stderr)
        self.assertIn("some runs failed", done.stderr)
        published = tree(os.path.join(self.work, "broken"))
        # The lead of the missing tape and the one that needs it as previous fail; the other ten publish.
        self.assertEqual(sorted(n for n in published if n.endswith(".js") and n != "static.js"),
                         sorted(s + ".js" for j, s in enumerate(self.stems()) if j not in (5, 6)))

    def test_paths_are_written_as_json_strings(self):
        # A quote and a backslash in the tapes' and the output's names reach velmora escaped, and the chain
        # hands the state path of a response back as it stands.
        odd = []
        for i in (0, 1):
            name = os.path.join(self.work, 'odd "tape" \\ %d' % i)
            os.symlink(os.path.join(self.work, self.tapes[i]), name)
            odd.append(name)
        for recipe in ("chain.sh", "parallel.sh"):
            run(["bash", os.path.join(RECIPES, recipe), INIT, 'odd "%s" \\ out' % recipe, "run1"] + odd,
                self.work, self.env)
        chain = tree(os.path.join(self.work, 'odd "chain.sh" \\ out'))
        self.assertEqual(tree(os.path.join(self.work, 'odd "parallel.sh" \\ out')), chain)
        self.assertEqual(chain["f003.js"], tree(os.path.join(self.work, "chain"))["f003.js"])

    def test_a_control_character_in_an_argument_is_refused(self):
        cases = [("chain.sh", []), ("parallel.sh", []), ("slurm-array.sbatch", ["SLURM_ARRAY_TASK_ID=0"])]
        for recipe, env in cases:
            for bad in range(4):
                with self.subTest(recipe=recipe, argument=bad):
                    args = [INIT, "refused", "run1", self.tapes[0]]
                    args[bad] += "\n"
                    done = run(["env"] + env + ["bash", os.path.join(RECIPES, recipe)] + args, self.work,
                               self.env, check=False)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(": a control character in ", done.stderr)
                    self.assertFalse(os.path.exists(os.path.join(self.work, "refused")))


if __name__ == "__main__":
    VELMORA, RECIPES, TAPE_PY = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
