#!/usr/bin/python3
"""The include check on small trees: one include per case, from the file that makes it to the header it
names, and whether the check lets it pass. Usage: check_includes_test.py <path of scripts/check-includes>."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None

# (including file, included header, passes, a part of the line the check prints when it refuses)
CASES = [
    # velmora sees the netCDF reader through its front and nothing of HDF5.
    ("apps/velmora/tape.cpp", "netcdf/netcdf_file.h", True, None),
    ("apps/velmora/tape.cpp", "netcdf/read_plan.h", True, None),
    ("apps/velmora/tape.cpp", "netcdf/open.h", True, None),
    ("apps/velmora/tape.cpp", "netcdf/base/types.h", True, None),
    ("apps/velmora/tape.cpp", "netcdf/detail/read_plan.h", False, "lies behind the netcdf front"),
    ("apps/velmora/tape.cpp", "netcdf/classic/classic_file.h", False, "lies behind the netcdf front"),
    ("apps/velmora/tape.cpp", "netcdf/nc4/nc4_file.h", False, "lies behind the netcdf front"),
    ("apps/velmora/tape.cpp", "netcdf/base/huge_pages.h", False, "lies behind the netcdf front"),
    ("apps/velmora/tape.cpp", "hdf5/hdf5.h", False, "apps/velmora may include netcdf, common"),
    ("apps/velmora/tape.cpp", "hdf5/dataset/dataset.h", False, "apps/velmora may include netcdf, common"),
    # The netCDF reader sees the HDF5 reader through hdf5/hdf5.h alone, from every directory.
    ("netcdf/variable.cpp", "hdf5/hdf5.h", True, None),
    ("netcdf/nc4/variables.cpp", "hdf5/hdf5.h", True, None),
    ("netcdf/detail/slab_plan.cpp", "hdf5/hdf5.h", True, None),
    ("netcdf/variable.cpp", "hdf5/dataset/dataset.h", False, "lies behind the hdf5 front"),
    ("netcdf/nc4/group_tree.cpp", "hdf5/file/file.h", False, "lies behind the hdf5 front"),
    ("netcdf/base/error.cpp", "hdf5/base/error.h", False, "lies behind the hdf5 front"),
    # No header of the netCDF front includes HDF5, not even the one that takes the HDF5 reader's options.
    ("netcdf/open.h", "hdf5/hdf5.h", False, "netcdf/open.h is a header callers include and includes hdf5/hdf5.h"),
    ("netcdf/open.h", "hdf5/file/options.h", False, "keep HDF5 behind the front"),
    ("netcdf/netcdf_file.h", "hdf5/hdf5.h", False, "keep HDF5 behind the front"),
    ("netcdf/open.cpp", "hdf5/hdf5.h", True, None),
    # Inside a layer its own headers are free, detail ones included.
    ("netcdf/variable.cpp", "netcdf/detail/read_plan.h", True, None),
    ("netcdf/detail/read_plan.h", "netcdf/read_plan.h", True, None),
    ("hdf5/dataset/read_slice.cpp", "hdf5/file/file.h", True, None),
    # brastel sees the GRIB decoder through its front; one edition never includes the other.
    ("apps/brastel/run.cpp", "grib/grib2.h", True, None),
    ("apps/brastel/run.cpp", "grib/grib_error.h", True, None),
    ("apps/brastel/run.cpp", "grib/grib2/parser.h", False, "inside the GRIB decoder"),
    ("apps/brastel/run.cpp", "grib/scaling.h", False, "inside the GRIB decoder"),
    ("grib/grib1/grid.cpp", "grib/grib2.h", False, "one GRIB edition never includes the other"),
    ("grib/grib2/parser.cpp", "grib/scaling.h", True, None),
]

# What a front pulls in through its includes. Each case is a small tree: every file with the headers it
# includes and the namespace line it opens (None: none), whether the check lets the tree pass, and a part of
# the line it prints when it refuses (the front and the line of its include that starts the chain).
DETAIL = "namespace hdf5::detail {"
FORWARD = "namespace hdf5 {\nnamespace detail {\nstruct FileCaches;\n}  // namespace detail"
CHAIN_CASES = [
    # A cache two includes below the HDF5 front, known by its detail namespace.
    ({"hdf5/hdf5.h": (["hdf5/dataset/dataset.h"], None),
      "hdf5/dataset/dataset.h": (["hdf5/file/chunk_pins.h"], "namespace hdf5 {"),
      "hdf5/file/chunk_pins.h": ([], DETAIL)},
     False, "hdf5/hdf5.h:1: the front pulls in hdf5/file/chunk_pins.h, inside hdf5, through hdf5/dataset/dataset.h;"),
    # The chunk-index machinery is inside by its directory, whatever namespace it opens.
    ({"hdf5/hdf5.h": (["hdf5/file/file.h"], None),
      "hdf5/file/file.h": (["hdf5/chunk_index/location_cache.h"], "namespace hdf5 {"),
      "hdf5/chunk_index/location_cache.h": ([], "namespace hdf5 {")},
     False, "pulls in hdf5/chunk_index/location_cache.h, inside hdf5, through hdf5/file/file.h;"),
    # A handle that only names its private implementation by a forward declaration pulls nothing in.
    ({"hdf5/hdf5.h": (["hdf5/file/file.h"], None),
      "hdf5/file/file.h": (["hdf5/file/options.h"], FORWARD),
      "hdf5/file/options.h": ([], "namespace hdf5 {"),
      "hdf5/file/file_caches.h": (["hdf5/file/file.h"], DETAIL)},
     True, None),
    # The netCDF reader's inside reached from its front through a header of the reader's own.
    ({"netcdf/read_plan.h": (["netcdf/plan_shape.h"], None),
      "netcdf/plan_shape.h": (["netcdf/detail/read_plan.h"], None),
      "netcdf/detail/read_plan.h": ([], None)},
     False, "netcdf/read_plan.h:1: the front pulls in netcdf/detail/read_plan.h, inside netcdf, through"),
    # HDF5 reached from the netCDF front through a header that names it, or named by the front itself,
    # the one that takes the HDF5 reader's options included.
    ({"netcdf/variable.h": (["netcdf/variable_shape.h"], None),
      "netcdf/variable_shape.h": (["hdf5/hdf5.h"], None),
      "hdf5/hdf5.h": ([], None)},
     False, "netcdf/variable.h:1: the front pulls in hdf5/hdf5.h, through netcdf/variable_shape.h; keep HDF5"),
    ({"netcdf/open.h": (["hdf5/hdf5.h"], None),
      "hdf5/hdf5.h": (["hdf5/dataset/dataset.h"], None),
      "hdf5/dataset/dataset.h": ([], "namespace hdf5 {")},
     False, "netcdf/open.h:1: the front pulls in hdf5/hdf5.h, directly; keep HDF5 behind the front"),
    # The HDF5 inside seen from the netCDF front through the HDF5 front: both fronts are refused.
    ({"netcdf/open.h": (["hdf5/hdf5.h"], None),
      "hdf5/hdf5.h": (["hdf5/dataset/dataset.h"], None),
      "hdf5/dataset/dataset.h": (["hdf5/dataset/detail/description.h"], "namespace hdf5 {"),
      "hdf5/dataset/detail/description.h": ([], DETAIL)},
     False, "netcdf/open.h:1: the front pulls in hdf5/dataset/detail/description.h, inside hdf5, through hdf5/hdf5.h "
            "-> hdf5/dataset/dataset.h;"),
    # velmora compiles no HDF5 header, whichever header of the netCDF front would bring it in; a front that
    # only names the HDF5 options by a forward declaration passes.
    ({"apps/velmora/tape.cpp": (["netcdf/open.h"], None),
      "netcdf/open.h": (["hdf5/hdf5.h"], None),
      "hdf5/hdf5.h": ([], None)},
     False, "apps/velmora/tape.cpp:1: apps/velmora reaches hdf5/hdf5.h through netcdf/open.h; apps/velmora compiles"),
    ({"apps/velmora/tape.h": (["common/result.h", "netcdf/read_plan.h"], None),
      "netcdf/read_plan.h": (["netcdf/variable.h"], None),
      "netcdf/variable.h": (["hdf5/hdf5.h"], None),
      "common/result.h": ([], None),
      "hdf5/hdf5.h": ([], None)},
     False, "apps/velmora/tape.h:2: apps/velmora reaches hdf5/hdf5.h through netcdf/read_plan.h -> netcdf/variable.h"),
    ({"apps/velmora/tape.cpp": (["netcdf/open.h"], None),
      "netcdf/open.h": (["netcdf/netcdf_file.h"], "namespace hdf5 {\nstruct OpenOptions;\n}  // namespace hdf5"),
      "netcdf/netcdf_file.h": ([], None)},
     True, None),
    # An edition of the GRIB decoder under its front.
    ({"grib/grib2.h": (["grib/value_sink.h"], None),
      "grib/value_sink.h": (["grib/grib2/parser.h"], None),
      "grib/grib2/parser.h": ([], None)},
     False, "grib/grib2.h:1: the front pulls in grib/grib2/parser.h, inside grib, through grib/value_sink.h;"),
    # Headers that include each other end the walk.
    ({"hdf5/hdf5.h": (["hdf5/object/group.h"], None),
      "hdf5/object/group.h": (["hdf5/object/attribute_api.h"], "namespace hdf5 {"),
      "hdf5/object/attribute_api.h": (["hdf5/object/group.h"], "namespace hdf5 {")},
     True, None),
]


def write_tree(root, files):
    for rel, (includes, namespace) in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(f'#include "{h}"\n' for h in includes))
            if namespace:
                f.write(namespace + "\n")


def run_case(includer, header):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in ((header, "#pragma once\n"), (includer, f'#include "{header}"\n')):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class CheckIncludes(unittest.TestCase):
    def test_each_include_meets_the_fronts(self):
        for includer, header, passes, refusal in CASES:
            with self.subTest(includer=includer, header=header):
                r = run_case(includer, header)
                if passes:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(r.stdout, "")
                else:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(f"{includer}:1: ", r.stdout)
                    self.assertIn(refusal, r.stdout)

    def test_each_front_pulls_in_nothing_inside(self):
        for files, passes, refusal in CHAIN_CASES:
            with self.subTest(front=next(iter(files)), files=sorted(files)):
                with tempfile.TemporaryDirectory() as root:
                    write_tree(root, files)
                    r = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
                if passes:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(r.stdout, "")
                else:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(refusal, r.stdout)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
