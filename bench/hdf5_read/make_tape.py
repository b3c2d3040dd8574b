#!/usr/bin/python3
"""A netCDF-4 tape shaped like WRF output: float volumes and planes over one record, deflate with shuffle,
one chunk per horizontal level as WRF writes them.

usage: make_tape.py OUT [size in MB of values, default 1024] [deflate level, default 2] [contiguous]
With "contiguous" the record axis has a fixed length of 1 and every variable is stored contiguous, without
filters.
"""
import sys

import netCDF4
import numpy as np

out = sys.argv[1]
size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
level = int(sys.argv[3]) if len(sys.argv) > 3 else 2
contiguous = len(sys.argv) > 4 and sys.argv[4] == "contiguous"
rows, cols, levels = 721, 1440, 10
if size_mb < 128:
    rows, cols = max(8, rows * size_mb // 128), max(8, cols * size_mb // 128)
volume_mb = rows * cols * levels * 4 / 1e6
plane_mb = rows * cols * 4 / 1e6
n_volume = max(1, int(size_mb * 0.9 / volume_mb))
n_plane = max(1, int((size_mb - n_volume * volume_mb) / plane_mb))

rng = np.random.default_rng(7)
ds = netCDF4.Dataset(out, "w", format="NETCDF4")
ds.createDimension("Time", 1 if contiguous else None)
ds.createDimension("bottom_top", levels)
ds.createDimension("south_north", rows)
ds.createDimension("west_east", cols)
y, x = np.meshgrid(np.linspace(0, 6.0, rows), np.linspace(0, 12.0, cols), indexing="ij")
base = (np.sin(y) * np.cos(x) * 20.0).astype(np.float32)
for i in range(n_volume):
    dims = ("Time", "bottom_top", "south_north", "west_east")
    if contiguous:
        v = ds.createVariable("V%02d" % i, "f4", dims, contiguous=True)
    else:
        v = ds.createVariable("V%02d" % i, "f4", dims, zlib=True, complevel=level, shuffle=True,
                              chunksizes=(1, 1, rows, cols))
    for k in range(levels):
        noise = rng.standard_normal((rows, cols)).astype(np.float32) * 0.01
        v[0, k] = base * (1 + 0.1 * k) + 270.0 + i + noise
for i in range(n_plane):
    if contiguous:
        v = ds.createVariable("P%02d" % i, "f4", ("Time", "south_north", "west_east"), contiguous=True)
    else:
        v = ds.createVariable("P%02d" % i, "f4", ("Time", "south_north", "west_east"), zlib=True,
                              complevel=level, shuffle=True, chunksizes=(1, rows, cols))
    v[0] = base + 1000.0 + i
ds.close()
print("%d volumes, %d planes of %d x %d (%d levels)" % (n_volume, n_plane, rows, cols, levels))
