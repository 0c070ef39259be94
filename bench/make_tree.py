#!/usr/bin/env python3
# make_tree.py DIR COUNT MINSIZE MAXSIZE [SEED]: COUNT files of random sizes
# between MINSIZE and MAXSIZE bytes below DIR, 100 files to a directory, 100
# directories to a parent (d000/s00/f0000000.dat), cut from one random block
# so that no two files are alike yet generating stays fast. The same
# arguments give the same names and sizes. Used by bench/scale.sh.
import os
import random
import sys

root, count, lo, hi = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 9)
block = os.urandom(max(hi, 1 << 20) * 2)
made = None
for i in range(count):
    d = os.path.join(root, "d%03d" % (i // 10000), "s%02d" % (i // 100 % 100))
    if d != made:
        os.makedirs(d, exist_ok=True)
        made = d
    size = rnd.randint(lo, hi)
    off = rnd.randint(0, len(block) - size)
    with open(os.path.join(d, "f%07d.dat" % i), "wb") as f:
        f.write(block[off:off + size])
