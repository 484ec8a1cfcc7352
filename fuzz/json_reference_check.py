#!/usr/bin/env python3
"""Cross-checks the JSON reader against Python's json module.

Usage: json_reference_check.py JSON_VERDICT PATH...
  (each PATH a file, a folder of files, or a packed corpus NAME.b64 made by corpus_pack.py)

For every file the verdict (accept or refuse, and the value read) must equal the reference.
The reference is Python's json.loads on the bytes decoded as strict UTF-8, with the rules where
our reader differs from Python on purpose:
  - NaN, Infinity and -Infinity are refused (Python accepts them);
  - a number whose double would be infinite is refused (Python gives inf, or an exact int);
  - a lone surrogate escape such as "\\ud800" is refused (Python keeps it in the str);
  - nesting deeper than 127 arrays or objects is refused;
  - an integer literal is an integer only within [-2**63, 2**64 - 1]; beyond that, and for -0,
    it is a double (Python keeps an exact int, and 0 for -0).
Values are compared with their kinds (int or float, the sign of a zero) and key order.
Exits 1 and lists the disagreements when there is any.
"""
import json
import math
import os
import subprocess
import sys
import tempfile

import corpus_pack

MAX_DEPTH = 127


class Refused(Exception):
    pass


def _refuse_constant(name):
    raise Refused(name)


def _read_float(text):
    value = float(text)
    if math.isinf(value):
        raise Refused("out of range")
    return value


def _read_int(text):
    if text == "-0":
        return -0.0
    value = int(text)
    if -(2**63) <= value < 2**64:
        return value
    return float(value)  # OverflowError beyond the double range


def _depth(value):
    if isinstance(value, dict):
        return 1 + max((_depth(v) for v in value.values()), default=0)
    if isinstance(value, list):
        return 1 + max((_depth(v) for v in value), default=0)
    return 0


def _has_surrogate(value):
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, dict):
        return any(_has_surrogate(k) or _has_surrogate(v) for k, v in value.items())
    if isinstance(value, list):
        return any(_has_surrogate(v) for v in value)
    return False


def reference(data):
    """(True, value) when the text must be accepted, else (False, None)."""
    try:
        text = data.decode("utf-8")
        value = json.loads(text, parse_constant=_refuse_constant, parse_float=_read_float,
                           parse_int=_read_int)
    except (ValueError, RecursionError, OverflowError, Refused):
        return False, None
    if _depth(value) > MAX_DEPTH or _has_surrogate(value):
        return False, None
    return True, value


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def files_under(paths, scratch):
    for path in paths:
        if path.endswith(".b64") and os.path.isfile(path):
            folder = os.path.join(scratch, os.path.basename(path))
            corpus_pack.unpack(path, folder)
            yield from files_under([folder], scratch)
        elif os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                full = os.path.join(path, name)
                if os.path.isfile(full):
                    yield full
        elif os.path.isfile(path):
            yield path


def verdicts(binary, files):
    result = {}
    for start in range(0, len(files), 400):
        batch = files[start:start + 400]
        out = subprocess.run([binary, *batch], check=True, stdout=subprocess.PIPE).stdout
        for line in out.split(b"\n"):
            if not line:
                continue
            path, verdict, rest = line.split(b"\t", 2)
            result[path.decode()] = (verdict.decode(), rest)
    return result


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    sys.setrecursionlimit(10000)
    with tempfile.TemporaryDirectory() as scratch:
        files = list(files_under(argv[2:], scratch))
        return check(argv[1], files)


def check(binary, files):
    got = verdicts(binary, files)
    problems = []
    accepted = 0
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        ok, value = reference(data)
        verdict, rest = got[path]
        if ok != (verdict == "accept"):
            problems.append(f"{path}: reader says {verdict}, reference says {'accept' if ok else 'refuse'}"
                            f" ({rest[:120]!r})")
            continue
        if ok:
            accepted += 1
            written = json.loads(rest.decode("utf-8"))
            if not same(written, value):
                problems.append(f"{path}: value differs: reader {rest[:200]!r}, reference {value!r:.200}")
    print(f"json reference check: {len(files)} files, {accepted} accepted, {len(problems)} disagreements")
    for problem in problems[:50]:
        print("  " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
