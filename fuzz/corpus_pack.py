#!/usr/bin/env python3
"""Packs a folder of fuzz inputs into one text file (one base64 line per input, sorted, small
inputs only) and unpacks it again, so that the inputs earlier runs kept travel with the sources
without thousands of files.

  corpus_pack.py pack FOLDER OUT.b64 [max-bytes]   (default 512)
  corpus_pack.py unpack IN.b64 FOLDER
"""
import base64
import hashlib
import os
import sys


def read_cases(path):
    with open(path) as packed:
        return [base64.b64decode(line) for line in packed.read().split()]


def pack(folder, out, limit):
    cases = set()
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        if len(data) <= limit:
            cases.add(data)
    with open(out, "w") as packed:
        for data in sorted(cases):
            packed.write(base64.b64encode(data).decode() + "\n")
    print(f"{out}: {len(cases)} inputs")


def unpack(path, folder):
    os.makedirs(folder, exist_ok=True)
    for data in read_cases(path):
        with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)


def main(argv):
    if len(argv) >= 4 and argv[1] == "pack":
        pack(argv[2], argv[3], int(argv[4]) if len(argv) > 4 else 512)
    elif len(argv) == 4 and argv[1] == "unpack":
        unpack(argv[2], argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
