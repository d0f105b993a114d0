#!/usr/bin/env python3
"""Makes the trees of the memory goals under /tmp/kbench: one directory of 1,000,000 empty
files (wide/), and 20 nested levels of 50,000 empty files each (nested/). Names mix the shapes
of make_tree.py: half upper-case 8.3 names, a quarter lower-case 8.3 names, a quarter long
names with blanks and several dots. Made once; an existing tree is left as it is."""
import argparse
import os


def name_of(index):
    kind = index % 4
    if kind in (0, 1):
        return "F%07d.DAT" % index
    if kind == 2:
        return "f%07d.txt" % index
    return "Long name %d.with dots.text" % index


def fill(directory, count):
    os.makedirs(directory, exist_ok=True)
    for index in range(count):
        fd = os.open(os.path.join(directory, name_of(index)), os.O_CREAT | os.O_WRONLY, 0o644)
        os.close(fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default="/tmp/kbench")
    parser.add_argument("--which", choices=["wide", "nested", "both"], default="both")
    args = parser.parse_args()
    if args.which in ("wide", "both"):
        wide = os.path.join(args.root, "wide-1m", "tree")
        if not os.path.isdir(wide):
            fill(wide, 1000000)
    if args.which in ("nested", "both"):
        nested = os.path.join(args.root, "nested-20x50k", "tree")
        if not os.path.isdir(nested):
            directory = nested
            for level in range(20):
                fill(directory, 50000)
                directory = os.path.join(directory, "LEVEL%02d" % (level + 1))
            os.makedirs(directory, exist_ok=True)


if __name__ == "__main__":
    main()
