#!/usr/bin/env python3
"""Writes the inverter fixtures of tests/data/inverters from a simple instrument model.

There are no real instrument matrices in the repository, so the fixtures come from a stand-in:
electrometers with log-normal transfer functions over a log-spaced mobility grid (the model of
src/spectra/tests/synthetic_instrument.h). Output is deterministic; rerun after changing it:

    python3 tools/make_inverters.py [output folder]
    python3 tools/make_inverters.py --demo [output folder]   (examples/inverters)
"""

import math
import os
import shutil
import sys
import zipfile

MIN_MOBILITY = 0.003  # cm^2/s/V
MAX_MOBILITY = 3.2    # cm^2/s/V
ZIP_TIME = (2020, 1, 1, 0, 0, 0)


def log_grid(lo, hi, n):
    if n == 1:
        return [lo]
    a, b = math.log(lo), math.log(hi)
    return [math.exp(a + (b - a) * j / (n - 1)) for j in range(n)]


def instrument_matrix(m, p, gain=0.02):
    """m x p, in fA per particle/cm^3: electrometer i collects mobilities around its centre."""
    z = log_grid(MIN_MOBILITY, MAX_MOBILITY, p)
    lo, hi = math.log(MIN_MOBILITY), math.log(MAX_MOBILITY)
    spacing = (hi - lo) / (m - 1 if m > 1 else 1)
    width = 1.2 * spacing
    rows = []
    for i in range(m):
        centre = lo + spacing * i
        rows.append([gain * math.exp(-0.5 * ((math.log(zj) - centre) / width) ** 2) for zj in z])
    return rows


def interpolation(p, q):
    """p x q linear interpolation in log mobility from a p-point grid onto a q-point grid."""
    src = [math.log(v) for v in log_grid(MIN_MOBILITY, MAX_MOBILITY, p)]
    dst = [math.log(v) for v in log_grid(MIN_MOBILITY, MAX_MOBILITY, q)]
    t = [[0.0] * q for _ in range(p)]
    for k, x in enumerate(dst):
        j = 0
        while j + 2 < p and src[j + 1] < x:
            j += 1
        f = min(1.0, max(0.0, (x - src[j]) / (src[j + 1] - src[j])))
        t[j][k] += 1.0 - f
        t[j + 1][k] += f
    return t


def number(v):
    """A YAML float that reads back as a float: always with a decimal point."""
    text = "%.9g" % v
    if "e" in text and "." not in text.split("e")[0]:
        mantissa, exponent = text.split("e")
        text = mantissa + ".0e" + exponent
    elif "e" not in text and "." not in text:
        text += ".0"
    return text


def matrix_yaml(key, rows, mult=None, indent="  "):
    lines = ["%s:" % key]
    lines.append("%srows: %d" % (indent, len(rows)))
    lines.append("%scols: %d" % (indent, len(rows[0]) if rows else 0))
    if mult is not None:
        lines.append("%smult: %s" % (indent, number(mult)))
        rows = [[v * mult for v in r] for r in rows]
    lines.append("%sdata:" % indent)
    for r in rows:
        lines.append("%s  - [%s]" % (indent, ", ".join(number(v) for v in r)))
    return "\n".join(lines)


def inverter_text(name, m, p, q=None, fmt=1, xtype="mobility", extra=None, comment=None):
    """One inverter file. q output points through a post-transform when given."""
    out = ["# Synthetic inverter made by tools/make_inverters.py; not a real instrument.",
           "format: %d" % fmt,
           "name: %s" % name]
    if comment:
        out.append("comment: %s" % comment)
    out.append("yunit: 1/cm^3")
    for key, value in (extra or {}).items():
        out.append("%s: %s" % (key, value))
    key = "instrument_matrix" if fmt != 0 else "instrument"
    out.append(matrix_yaml(key, instrument_matrix(m, p), mult=1000.0))
    points = q if q is not None else p
    if q is not None:
        out.append(matrix_yaml("posttransform", interpolation(p, q)))
    grid = log_grid(MIN_MOBILITY, MAX_MOBILITY, points)
    out.append("xpoints:")
    if xtype == "mobility":
        out.append("  type: mobility")
        out.append("  unit: cm^2/s/V")
    else:
        # Radii of a singly charged particle, roughly, from the Stokes-Millikan relation.
        grid = sorted(0.8 * math.sqrt(0.00472 * 1.0 / z) * 10 for z in grid)
        out.append("  type: radius")
        out.append("  unit: nm")
    out.append("  points: [%s]" % ", ".join(number(v) for v in grid))
    return "\n".join(out) + "\n"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="\n") as f:
        f.write(text)


def write_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for folder in sorted({os.path.dirname(n) + "/" for n in members if "/" in n}):
            info = zipfile.ZipInfo(folder, ZIP_TIME)
            info.external_attr = 0o40755 << 16 | 0x10
            z.writestr(info, "")
        for name, text in members.items():
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            z.writestr(info, text)


def write_demo(root):
    """The demo packages' inverters: four electrometers per group, eight mobilities, twelve
    output points, for each opmode and group of examples/."""
    if os.path.isdir(root):
        shutil.rmtree(root)
    for opmode in ("ions", "particles"):
        for group in ("pos", "neg"):
            xtype = "mobility" if opmode == "ions" else "radius"
            write(os.path.join(root, "%s_%s.inverter" % (opmode, group)),
                  inverter_text("%s %s" % (opmode, group), 4, 8, q=12, xtype=xtype,
                                comment="4 electrometers, 12 points, for the demo"))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--demo":
        write_demo(os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                                   os.path.join(os.path.dirname(__file__), "..", "examples",
                                                "inverters")))
        return
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", "tests", "data",
                                        "inverters"))
    if os.path.isdir(root):
        shutil.rmtree(root)
    os.makedirs(root)

    ions = inverter_text("ions pos", 8, 8, comment="8 electrometers, 8 mobilities")
    # A folder with the same inverter twice, an older-format inverter, an upper-case
    # extension and a file that is no inverter.
    write(os.path.join(root, "folder", "a", "ions.inverter"), ions)
    write(os.path.join(root, "folder", "b", "ions.inverter"), ions)
    write(os.path.join(root, "folder", "particles.kvix"),
          inverter_text("particles pos", 6, 6, fmt=0, xtype="radius",
                        extra={"inverter_name": "particles-v0"}))
    write(os.path.join(root, "folder", "IGNORED.INVERTER"),
          inverter_text("ignored pos", 4, 4))
    write(os.path.join(root, "folder", "notes.txt"), "Not an inverter.\n")

    # A pack with sub-folders, and a map that lists a file and a path into the pack.
    write_zip(os.path.join(root, "pack.kvip"), {
        "sub/ions neg.inverter": inverter_text("ions neg", 8, 8),
        "sub/deep/particles neg.kvix": inverter_text("particles neg", 6, 10, q=6),
        "other/ions.inverter": inverter_text("ions", 8, 8, extra={"opmode": "ions"}),
    })
    write(os.path.join(root, "inverters.invmap"),
          "# Paths relative to this file.\n"
          "first: folder/particles.kvix\n"
          "pack:\n"
          "  deep: pack.kvip/sub/deep\n")

    # A realistic size for the demo setup: 30 electrometers, 30 intermediate points and a
    # post-transform onto 30 output points.
    write(os.path.join(root, "demo", "ions30.inverter"),
          inverter_text("demo pos", 30, 30, q=30, comment="30 signals, 30 points"))


if __name__ == "__main__":
    main()
