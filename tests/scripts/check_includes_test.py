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
    ("apps/velmora/tape.cpp", "netcdf/nc_file.h", False, "lies behind the netcdf front"),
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
    # Of the netCDF front only the header of the HDF5 options names HDF5.
    ("netcdf/open.h", "hdf5/hdf5.h", True, None),
    ("netcdf/netcdf_file.h", "hdf5/hdf5.h", False, "keep HDF5 behind the front"),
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


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
