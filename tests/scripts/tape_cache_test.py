#!/usr/bin/python3
"""The kept tapes of tests/fixtures/velmora_tape.py (TOVRA_TAPE_CACHE), which the build trees share: a tape
copied from the cache is the tape the command writes without one, a command kept once is served to any
directory, another command is never served another's tape, a copy changed by its test leaves the kept one
alone, and a command that fails keeps nothing. Usage: tape_cache_test.py <path of velmora_tape.py>."""
import filecmp
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None


class TapeCache(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.cache = os.path.join(self.root, "cache")

    def tearDown(self):
        self.dir.cleanup()

    def path(self, *parts):
        p = os.path.join(self.root, *parts)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p

    def run_script(self, args, cache=True):
        env = dict(os.environ)
        env.pop("TOVRA_TAPE_CACHE", None)
        if cache:
            env["TOVRA_TAPE_CACHE"] = self.cache
        return subprocess.run([sys.executable, SCRIPT] + args, env=env, capture_output=True, text=True)

    def tape(self, out, options, cache=True):
        run = self.run_script(["tape", out] + options, cache)
        self.assertEqual(run.returncode, 0, run.stderr)

    def kept(self):
        return sorted(os.listdir(self.cache)) if os.path.isdir(self.cache) else []

    def test_a_kept_tape_is_the_tape_written_without_the_cache(self):
        options = ["--rows", "5", "--cols", "7", "--levels", "3", "--seed", "2"]
        self.tape(self.path("fresh", "t.nc"), options, cache=False)
        self.assertEqual(self.kept(), [])
        self.tape(self.path("first", "t.nc"), options)
        self.assertEqual(len(self.kept()), 1)
        # Another directory, the same command: served from the one kept tape.
        self.tape(self.path("second", "t.nc"), options)
        self.assertEqual(len(self.kept()), 1)
        for d in ("first", "second"):
            self.assertTrue(filecmp.cmp(self.path("fresh", "t.nc"), self.path(d, "t.nc"), shallow=False), d)

    def test_another_command_or_name_is_not_served_the_kept_tape(self):
        self.tape(self.path("a", "t.nc"), ["--seed", "1"])
        self.tape(self.path("b", "t.nc"), ["--seed", "3"])
        self.tape(self.path("c", "u.nc"), ["--seed", "1"])
        self.assertEqual(len(self.kept()), 3)
        self.assertFalse(filecmp.cmp(self.path("a", "t.nc"), self.path("b", "t.nc"), shallow=False))
        self.tape(self.path("fresh", "t.nc"), ["--seed", "3"], cache=False)
        self.assertTrue(filecmp.cmp(self.path("fresh", "t.nc"), self.path("b", "t.nc"), shallow=False))

    def test_a_changed_copy_leaves_the_kept_tape_alone(self):
        # Both the tape that was kept as it was written and one served from the cache are changed in place.
        for name in ("written", "served"):
            self.tape(self.path(name, "t.nc"), ["--seed", "4"])
            with open(self.path(name, "t.nc"), "r+b") as f:
                f.truncate(10)
        self.tape(self.path("again", "t.nc"), ["--seed", "4"])
        self.tape(self.path("fresh", "t.nc"), ["--seed", "4"], cache=False)
        self.assertTrue(filecmp.cmp(self.path("fresh", "t.nc"), self.path("again", "t.nc"), shallow=False))

    def test_a_batch_is_served_whole_or_in_part(self):
        batch = self.path("batch.txt")
        with open(batch, "w") as f:
            f.write("tape %s --seed 5\ntape %s --seed 6 --format NETCDF4 --deflate 1\n"
                    % (self.path("one", "a.nc"), self.path("one", "b.nc")))
        run = self.run_script(["batch", batch])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(self.kept()), 2)
        # The same tapes elsewhere, beside a command that is not a tape: the tapes still come from the cache.
        with open(batch, "w") as f:
            f.write("tape %s --seed 5\nchunk-layout %s %s\n"
                    % (self.path("two", "a.nc"), self.path("one", "b.nc"), self.path("two", "layout.txt")))
        run = self.run_script(["batch", batch])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(self.kept()), 2)
        self.assertTrue(filecmp.cmp(self.path("one", "a.nc"), self.path("two", "a.nc"), shallow=False))
        self.assertGreater(os.path.getsize(self.path("two", "layout.txt")), 0)

    def test_a_failed_command_keeps_nothing(self):
        out = os.path.join(self.root, "missing", "t.nc")
        run = self.run_script(["tape", out, "--seed", "7"])
        self.assertNotEqual(run.returncode, 0)
        self.assertFalse(os.path.exists(out))
        self.assertEqual([k for k in self.kept() if not k.endswith(".tmp")], [])


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
