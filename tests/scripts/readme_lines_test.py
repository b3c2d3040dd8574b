#!/usr/bin/python3
"""The error lines the README quotes are the lines the programs print.

Each case pairs a quoted line, as the README spells it (its line breaks and indentation aside), with a run
of velmora or brastel that prints it. The README must hold the quote, and the run's error line must match
it: <tape>, <previous> and <file> stand for the paths of the run, "..." for any text, and in a case marked
`numbers` every number may differ, and N stands for one (a cut tape's offsets depend on the library that
wrote it). A quote
marked `within` is part of its line; the others are the whole line after the program's name.

Usage: readme_lines_test.py README VELMORA BRASTEL FIXTURE_DIR SCRATCH_DIR
"""

import json
import os
import re
import resource
import shutil
import subprocess
import sys


class Case:
    def __init__(self, quote, run, within=False, numbers=False):
        self.quote = quote
        self.run = run  # () -> (program name, error line, {placeholder: path})
        self.within = within
        self.numbers = numbers


def normalized(text):
    return re.sub(r"\s+", " ", text)


def pattern(quote, paths, numbers):
    """The quote as a regular expression: placeholders by their paths, "..." any text, numbers any number."""
    out = ""
    for piece in re.split(r"(<tape>|<previous>|<file>|\.\.\.|[0-9]+|\bN\b)", quote):
        if piece in paths:
            out += re.escape(paths[piece])
        elif piece == "...":
            out += ".*"
        elif numbers and (piece.isdigit() or piece == "N"):
            out += "[0-9]+"
        else:
            out += re.escape(piece)
    return out


def main():
    readme_path, velmora, brastel, fixtures, scratch = sys.argv[1:6]
    readme = normalized(open(readme_path, encoding="utf-8").read())
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    tape_script = os.path.join(fixtures, "velmora_tape.py")
    vtable = os.path.join(fixtures, "brastel_rules_Vtable")

    def at(name):
        return os.path.join(scratch, name)

    # Every tape in one run of the fixture script (importing netCDF4 is most of its cost).
    tapes = {
        "good": ("wrfout_d01_2024-01-01_06:00:00", "--dx 25000"),
        "no_t2": ("no_t2/wrfout_d01_2024-01-01_06:00:00", "--drop T2"),
        "no_xlat": ("no_xlat/wrfout_d01_2024-01-01_06:00:00", "--drop XLAT"),
        "no_time": ("plain.nc", "--no-times"),
        "unwritten": ("unwritten/wrfout_d01_2024-01-01_06:00:00", "--format NETCDF4 --unwritten RAINC"),
        "cut": ("cut.nc", "--format NETCDF4 --rows 30 --cols 40 --levels 8"),
        "cut_contiguous": ("cut_contiguous.nc", "--format NETCDF4 --rows 30 --cols 40 --levels 8 --chunking contiguous"),
        "compound": ("compound/wrfout_d01_2024-01-01_06:00:00", "--format NETCDF4"),
        "f16_root": ("f16_root/wrfout_d01_2024-01-01_06:00:00", "--format NETCDF4"),
        "cycle": ("cycle/wrfout_d01_2024-01-01_06:00:00", "--format NETCDF4"),
        "checksum": ("checksum/wrfout_d01_2024-01-01_06:00:00", "--format NETCDF4"),
        "dense": ("dense/wrfout_d01_2024-01-01_06:00:00", "--format NETCDF4"),
    }
    lines = []
    for name, options in tapes.values():
        os.makedirs(os.path.dirname(at(name)), exist_ok=True)
        lines.append("tape %s %s" % (at(name), options))
    spoils = {"compound": "compound --var T2", "f16_root": "f16 --var /", "cycle": "cycle",
              "checksum": "checksum --var RAINC", "dense": "dense-name-index --var T2"}
    for key, spoil in spoils.items():
        lines.append("spoil %s %s" % (at(tapes[key][0]), spoil))
    with open(at("batch.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run([sys.executable, tape_script, "batch", at("batch.txt")], check=True)
    with open(at("custom.json"), "w") as f:
        json.dump([
            {"out": at("regional.nc"), "dims": [["lat", 3], ["lon", 288]], "vars": [
                {"name": "XLAT", "dims": ["lat"], "values": [-1, 0, 1]},
                {"name": "XLONG", "dims": ["lon"], "values": [0.125 * i for i in range(288)]}]},
            {"out": at("closed.nc"), "dims": [["lat", 3], ["lon", 5]], "vars": [
                {"name": "XLAT", "dims": ["lat"], "values": [-60, 0, 60]},
                {"name": "XLONG", "dims": ["lon"], "values": [0, 90, 180, 270, 360]}]},
        ], f)
    subprocess.run([sys.executable, tape_script, "custom", at("custom.json")], check=True)
    subprocess.run([sys.executable, os.path.join(fixtures, "brastel_fixtures.py"), "make", at("grib")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    cut_length = os.path.getsize(at("cut.nc"))
    for percent in (5, 80):
        shutil.copyfile(at("cut.nc"), at("cut%d.nc" % percent))
        os.truncate(at("cut%d.nc" % percent), cut_length * percent // 100)
    os.truncate(at("cut_contiguous.nc"), os.path.getsize(at("cut_contiguous.nc")) * 95 // 100)
    os.mkfifo(at("fifo"))
    os.mkdir(at("a_directory"))
    with open(at("notgrib"), "w") as f:
        f.write("this is not a GRIB file at all\n")
    with open(at("grib/g2_tt500.grb"), "rb") as f:
        grib2 = f.read()
    with open(at("trailing.grb"), "wb") as f:
        f.write(grib2 + b"X" * 40)
    with open(at("cut_after.grb"), "wb") as f:
        f.write(grib2 + b"junk\n")

    def velmora_run(request, paths=None, cwd=scratch):
        r = subprocess.run([velmora], input=json.dumps(request).encode(), cwd=cwd, capture_output=True)
        assert r.returncode == 1, (request, r.returncode, r.stdout, r.stderr)
        return "velmora", r.stderr.decode(), paths or {}

    def frame(tape, **extra):
        request = {"action": "frame", "tape": tape, "out": at("pub"), "id": "r", "init": "2024-01-01T00:00:00Z"}
        request.update(extra)
        return request

    def static(tape):
        return {"action": "static", "tape": tape, "out": at("pub"), "id": "r"}

    def brastel_run(args, paths=None, preexec=None, stdout=subprocess.DEVNULL):
        r = subprocess.run([brastel, "--vtable", vtable, "--date", "2024-01-15_00:00:00", "--map-source", "ncep-gfs"]
                           + args, stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec, cwd=scratch)
        assert r.returncode == 1, (args, r.returncode, r.stderr)
        return "brastel", r.stderr.decode(), paths or {}

    good = at(tapes["good"][0])
    T = lambda key: at(tapes[key][0])  # noqa: E731
    cases = [
        Case("velmora: cannot make the output directory /proc/x: No such file or directory (os error 2)",
             lambda: velmora_run(dict(static(good), out="/proc/x"))),
        Case("the tape grid is not periodic in longitude (288 x 0.125 degrees)",
             lambda: velmora_run(static(at("regional.nc")))),
        Case("<tape> has no T2, which the velmora needs",
             lambda: velmora_run(frame(T("no_t2")), {"<tape>": T("no_t2")})),
        Case("<tape> has no XLAT, which the velmora needs",
             lambda: velmora_run(static(T("no_xlat")), {"<tape>": T("no_xlat")})),
        Case("<tape>: no valid time in its name or its Times",
             lambda: velmora_run({"action": "metadata", "tape": T("no_time")}, {"<tape>": T("no_time")})),
        Case("<previous>: NetCDF read error: I/O error: No such file or directory (os error 2)",
             lambda: velmora_run(frame(good, previous=at("missing.nc")), {"<previous>": at("missing.nc")})),
        Case("<tape>: the tape grid is not periodic in longitude (...)",
             lambda: velmora_run(frame(at("closed.nc"), previous=good), {"<tape>": at("closed.nc")})),
        Case("the request names no tape: its `tape` is missing or empty",
             lambda: velmora_run({"action": "frame", "out": at("pub"), "id": "r", "init": "2024-01-01T00:00:00Z"})),
        Case("the request's `previous` is empty: it names no file",
             lambda: velmora_run(frame(good, previous=""))),
        Case("<tape>: NetCDF read error: invalid data: attribute 'odd' of T2 is a compound attribute, which the "
             "netCDF view does not carry",
             lambda: velmora_run(frame(T("compound")), {"<tape>": T("compound")})),
        Case("... of the root group is a 2-byte floating-point attribute, ...",
             lambda: velmora_run(frame(T("f16_root"))), within=True),
        Case("<tape>: NetCDF read error: invalid data: group 'back' links back to a group that encloses it (a "
             "hard-link cycle)",
             lambda: velmora_run(static(T("cycle")), {"<tape>": T("cycle")})),
        Case("<tape>: NetCDF read error: HDF5 error: RAINC: checksum mismatch: expected 0x..., got 0x...",
             lambda: velmora_run(frame(T("checksum")), {"<tape>": T("checksum")})),
        Case("... HDF5 error: T2: attribute name index: checksum mismatch: ...",
             lambda: velmora_run(frame(T("dense"))), within=True),
        Case("<tape>: NetCDF read error: HDF5 error: unexpected end of data at offset 54475 (need 4 bytes, have 0; "
             "the file is 20031 bytes long)",
             lambda: velmora_run(frame(at("cut5.nc")), {"<tape>": at("cut5.nc")}), numbers=True),
        Case("U: HDF5 read error: unexpected end of data at offset 317932 (need 39360 bytes, have 2570; the file "
             "is 320502 bytes long)",
             lambda: velmora_run(frame(at("cut80.nc"))), numbers=True),
        Case("V: NetCDF read error: HDF5 error: unexpected end of data at offset ...",
             lambda: velmora_run(frame(T("cut_contiguous")))),
        Case("RAINC: the variable holds no record (it was never written), while the tape's Time has 1",
             lambda: velmora_run(frame(T("unwritten")))),
        Case("<tape>: NetCDF read error: I/O error: the tape is a FIFO, not a regular file; a tape is read at any "
             "offset, never as a stream",
             lambda: velmora_run(static(at("fifo")), {"<tape>": at("fifo")})),
        Case("file name contained an unexpected NUL byte",
             lambda: velmora_run(static(good + "\u0000x"))),
        Case("velmora: the statics payload is a FIFO, not a regular file; a statics payload is read as a file, "
             "never as a stream",
             lambda: velmora_run({"action": "verify", "path": at("fifo")})),
        Case("the source path is neither a regular file nor a symlink to a regular file",
             lambda: velmora_run({"action": "install", "path": at("fifo"), "dest": at("dest.npz")})),
        Case("Is a directory (os error 21)",
             lambda: velmora_run({"action": "verify", "path": at("a_directory")}), within=True),

        Case("--pmin wants a finite number of pascals, not \"nan\"",
             lambda: brastel_run(["--out", at("o"), "--pmin", "nan", at("grib/g1_tt500.grb")])),
        Case("brastel: cannot open -: No such file or directory (os error 2)",
             lambda: brastel_run(["--out", at("o"), "-"])),
        Case("<file> does not begin with a GRIB envelope",
             lambda: brastel_run(["--out", at("o"), at("notgrib")], {"<file>": at("notgrib")})),
        Case("non-GRIB bytes at envelope boundary N",
             lambda: brastel_run(["--out", at("o"), at("trailing.grb")]), within=True, numbers=True),
        Case("truncated GRIB2 envelope at byte N",
             lambda: brastel_run(["--out", at("o"), at("cut_after.grb")]), within=True, numbers=True),
        Case("<file>: field TT is on a reduced Gaussian grid, which this tool does not write to the intermediate "
             "format",
             lambda: brastel_run(["--out", at("o"), at("grib/g2_reduced.grb")], {"<file>": at("grib/g2_reduced.grb")})),
        Case("--out /dev/stdout is this program's standard output, where the report is written; ...",
             lambda: brastel_run(["--out", "/dev/stdout", at("grib/g1_tt500.grb")], stdout=None)),
        Case("brastel: writing the report to standard output: Broken pipe (os error 32)",
             lambda: broken_pipe()),
    ]

    def broken_pipe():
        # A reader that has gone before the report is written: the pipe's read end closed at the start.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            return brastel_run(["--out", at("o_pipe"), at("grib/g1_tt500.grb")], stdout=write_end)
        finally:
            os.close(write_end)

    failures = 0
    for c in cases:
        quote = c.quote
        if normalized(quote) not in readme:
            print("README does not quote: %s" % quote)
            failures += 1
            continue
        program, err, paths = c.run()
        if err.count("\n") != 1 or not err.endswith("\n"):
            print("%s printed more or less than one line for %r: %r" % (program, quote, err))
            failures += 1
            continue
        line = err[:-1]
        text = pattern(quote, paths, c.numbers)
        prefix = "" if quote.startswith(program + ": ") else re.escape(program + ": ")
        if c.within:
            ok = re.search(text, line) is not None
        else:
            ok = re.fullmatch(prefix + text, line) is not None
        if not ok:
            print("README quotes %r, %s prints %r" % (quote, program, line))
            failures += 1
    print("%d of %d quoted lines checked, %d differ" % (len(cases), len(cases), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
