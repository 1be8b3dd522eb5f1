#!/usr/bin/env python3
"""Writes a release folder of COUNT files of 4 KiB (distinct bytes each),
100 to a folder: make_release.py FOLDER COUNT"""
import os
import sys

folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    sub = os.path.join(folder, "lib", "d%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(sub, exist_ok=True)
    seed = ("file %d " % i).encode()
    data = (seed * (4096 // len(seed) + 1))[:4096]
    with open(os.path.join(sub, "f%06d.bin" % i), "wb") as out:
        out.write(data)
