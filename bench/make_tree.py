#!/usr/bin/env python3
# A generated tree for the whole-road benches: TOTAL entries in directories of 1000, a symbolic link
# in every tenth place, files of 0..199 bytes. Usage: make_tree.py ROOT TOTAL
import os
import sys

root, total = sys.argv[1], int(sys.argv[2])
dirs = max(1, total // 1000)
per_dir = total // dirs - 1
os.makedirs(root)
for d in range(dirs):
    path = os.path.join(root, "d%04d" % d)
    os.mkdir(path)
    for f in range(per_dir):
        name = os.path.join(path, "f%05d" % f)
        if f % 10 == 9:
            os.symlink("f%05d" % (f - 1), name)
        else:
            with open(name, "w") as out:
                out.write("x" * (f % 200))
