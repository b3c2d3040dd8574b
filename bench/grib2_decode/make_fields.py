"""Writes a GFS-like 0.25 degree global GRIB2 file in simple packing (16 bits): TT, RH, HGT, UU and VV on
pressure levels, each field a smooth pattern plus noise, so that complex packing with spatial differencing
and CCSDS have realistic work. The Sections 0-4 come from an ecCodes-written message (the header argument);
Sections 4 (parameter and level), 5 and 7 are filled in here.

usage: make_fields.py HEADER.grib2 OUT.grib2 FIELDS
"""
import struct
import sys

import numpy as np

NI, NJ = 1440, 721
# (category, number, base value, amplitude, decimal scale): TT, RH, HGT, UU, VV as GFS writes them.
PARAMS = [(0, 0, 250.0, 40.0, 2), (1, 1, 50.0, 50.0, 1), (3, 5, 5000.0, 3000.0, 0), (2, 2, 0.0, 40.0, 2),
          (2, 3, 0.0, 40.0, 2)]
LEVELS_HPA = [1000, 975, 950, 925, 900, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250, 200,
              150, 100, 70, 50, 40, 30, 20, 15, 10, 7, 5, 3, 2, 1]


def sections(msg):
    pos, out = 16, {}
    while msg[pos:pos + 4] != b"7777":
        length = struct.unpack(">I", msg[pos:pos + 4])[0]
        out[msg[pos + 4]] = bytearray(msg[pos:pos + length])
        pos += length
    return out


def main():
    header, out_path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    msg = open(header, "rb").read()
    s = sections(msg)
    npts = NI * NJ
    s[3][6:10] = struct.pack(">I", npts)
    lat = np.linspace(np.pi / 2, -np.pi / 2, NJ)[:, None]
    lon = np.linspace(0, 2 * np.pi, NI, endpoint=False)[None, :]
    rng = np.random.default_rng(7)
    with open(out_path, "wb") as out:
        for k in range(count):
            cat, num, base, amp, dec = PARAMS[k % len(PARAMS)]
            level = LEVELS_HPA[(k // len(PARAMS)) % len(LEVELS_HPA)]
            field = base + amp * (np.cos(lat * (1 + k % 3)) * np.sin(lon * (2 + k % 5) + k)
                                  + 0.3 * np.sin(3 * lat + lon * 4)) + rng.normal(0, amp * 0.01, (NJ, NI))
            scaled = np.round(field * 10.0 ** dec)
            ref = float(np.float32(scaled.min()))
            ints = np.clip(np.round(scaled - ref), 0, 65535).astype(">u2")
            s4 = bytearray(s[4])
            s4[9], s4[10] = cat, num
            s4[22], s4[23] = 100, 0
            s4[24:28] = struct.pack(">I", level * 100)
            s5 = struct.pack(">IBIHfhhBB", 21, 5, npts, 0, ref, 0, dec, 16, 0)
            data = ints.tobytes()
            s7 = struct.pack(">IB", 5 + len(data), 7) + data
            s6 = struct.pack(">IBB", 6, 6, 255)
            body = bytes(s[1]) + bytes(s[3]) + bytes(s4) + s5 + s6 + s7
            if 2 in s:
                body = bytes(s[1]) + bytes(s[2]) + bytes(s[3]) + bytes(s4) + s5 + s6 + s7
            total = 16 + len(body) + 4
            out.write(b"GRIB" + msg[4:8] + struct.pack(">Q", total) + body + b"7777")


main()
