"""Rewrites every message of a simple-packed GRIB2 file (as make_fields.py writes it: 16 bits per value, no
bitmap) in complex packing with second-order spatial differencing, the way an encoder would: the packed
integers are differenced twice, the first two are kept as extra descriptors of 2 octets together with the
minimum of the differences, and the differences are cut into groups of GROUP values, each group stored
as its minimum plus the fewest bits that hold its spread. Reference value and scales are kept, so the
decoded values are the simple file's exactly. All other sections are copied.

usage: make_spatial.py SIMPLE.grib2 OUT.grib2 [GROUP]
"""
import struct
import sys

import numpy as np

ORDER = 2
OCTETS = 2


def bit_length(a):
    """Bits needed to hold each non-negative integer of a (0 for 0)."""
    a = np.asarray(a, dtype=np.int64)
    out = np.zeros(a.shape, dtype=np.int64)
    nz = a > 0
    out[nz] = np.floor(np.log2(a[nz])).astype(np.int64) + 1
    # log2 rounding near powers of two: correct by one either way.
    out[nz & ((a >> np.maximum(out - 1, 0)) == 0)] -= 1
    out[nz & ((a >> out) > 0)] += 1
    return out


def pack(values, widths):
    """Big-endian bit packing of values[i] in widths[i] bits, zero padded to whole octets."""
    values = np.asarray(values, dtype=np.uint64)
    widths = np.broadcast_to(np.asarray(widths, dtype=np.int64), values.shape)
    total = int(widths.sum())
    if total == 0:
        return b""
    owner = np.repeat(np.arange(values.size), widths)
    starts = np.cumsum(widths) - widths
    within = np.arange(total, dtype=np.int64) - starts[owner]
    shift = (widths[owner] - 1 - within).astype(np.uint64)
    bits = ((values[owner] >> shift) & np.uint64(1)).astype(np.uint8)
    return np.packbits(bits).tobytes()


def sections(msg):
    pos, out = 16, []
    while msg[pos:pos + 4] != b"7777":
        length = struct.unpack(">I", msg[pos:pos + 4])[0]
        out.append(msg[pos:pos + length])
        pos += length
    return out


def respace(s5, s7, group):
    npts = struct.unpack(">I", s5[5:9])[0]
    template = struct.unpack(">H", s5[9:11])[0]
    bits = s5[19]
    if template != 0 or bits != 16:
        sys.exit(f"expected simple packing of 16 bits, found template 5.{template} with {bits} bits")
    x = np.frombuffer(s7[5:5 + 2 * npts], dtype=">u2").astype(np.int64)
    if x.size != npts:
        sys.exit("Section 7 shorter than its point count")

    d = np.zeros(npts, dtype=np.int64)
    d[2:] = x[2:] - 2 * x[1:-1] + x[:-2]
    gmin = int(d[2:].min())
    if abs(gmin) >= 1 << (8 * OCTETS - 1):
        sys.exit(f"minimum difference {gmin} does not fit {OCTETS} octets")
    z = d - gmin
    z[:2] = 0

    ng = (npts + group - 1) // group
    last = npts - (ng - 1) * group
    pad = np.full(ng * group, -1, dtype=np.int64)
    pad[:npts] = z
    g = pad.reshape(ng, group)
    gmax = g.max(axis=1)
    gref = np.where(g >= 0, g, np.iinfo(np.int64).max).min(axis=1)
    gwidth = bit_length(gmax - gref)
    ref_bits = int(bit_length(gref.max()))
    width_ref = int(gwidth.min())
    width_bits = int(bit_length(gwidth.max() - width_ref))

    value_widths = np.repeat(gwidth, group)[:npts]
    payload = struct.pack(">HHH", x[0], x[1], (1 << 15 | -gmin) if gmin < 0 else gmin)
    payload += pack(gref, ref_bits)
    payload += pack(gwidth - width_ref, width_bits)
    # Every group but the last has the reference length, so the scaled lengths take no bits at all.
    payload += pack(z - np.repeat(gref, group)[:npts], value_widths)

    new5 = struct.pack(">IBIH", 49, 5, npts, 3) + s5[11:19] + struct.pack(
        ">BBBBIIIBBIBIBBB", ref_bits, s5[20], 1, 0, 0xFFFFFFFF, 0xFFFFFFFF, ng, width_ref, width_bits, group, 1,
        last, 0, ORDER, OCTETS)
    new7 = struct.pack(">IB", 5 + len(payload), 7) + payload
    return new5, new7


def main():
    src, dst = sys.argv[1], sys.argv[2]
    group = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    data = open(src, "rb").read()
    pos = 0
    with open(dst, "wb") as out:
        while pos < len(data):
            if data[pos:pos + 4] != b"GRIB" or data[pos + 7] != 2:
                sys.exit(f"no GRIB2 message at offset {pos}")
            total = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            msg = data[pos:pos + total]
            secs = sections(msg)
            s5 = next(s for s in secs if s[4] == 5)
            s7 = next(s for s in secs if s[4] == 7)
            new5, new7 = respace(s5, s7, group)
            body = b"".join(new5 if s[4] == 5 else new7 if s[4] == 7 else s for s in secs)
            out.write(msg[:8] + struct.pack(">Q", 16 + len(body) + 4) + body + b"7777")
            pos += total


main()
