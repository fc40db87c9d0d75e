#!/usr/bin/env python3
"""Lists the texts of the program that a translation covers: every string literal in src/
holding Chinese (adjacent literals joined, as the compiler joins them), in file order, as
gettext msgids. Debug trace lines are for developers and stay as they are.

Usage: po/extract.py [source root]   (prints one msgid per line, escaped as in C)"""
import glob
import os
import re
import sys

CJK = re.compile(r'[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]')
TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"((?:[^"\\\n]|\\.)*)"|(VUV_TRACE)|\S', re.S)


def literals(text):
    """Yields each run of adjacent string literals, joined, skipping those in VUV_TRACE calls."""
    run, in_trace, depth = None, False, 0
    for m in TOKEN.finditer(text):
        tok = m.group(0)
        if tok.startswith('//') or tok.startswith('/*'):
            continue
        if m.group(2):
            in_trace, depth = True, 0
            continue
        if m.group(1) is not None or tok == '""':
            run = (run or '') + (m.group(1) or '')
            continue
        if run is not None and not in_trace:
            yield run
        run = None
        if in_trace:
            depth += tok == '('
            depth -= tok == ')'
            if depth <= 0 and tok == ')':
                in_trace = False
    if run is not None and not in_trace:
        yield run


def msgids(root):
    seen, ids = set(), []
    files = sorted(glob.glob(os.path.join(root, 'src/**/*.h'), recursive=True) +
                   glob.glob(os.path.join(root, 'src/**/*.cpp'), recursive=True))
    for path in files:
        if '/check/' in path:
            continue
        with open(path, encoding='utf-8') as f:
            for s in literals(f.read()):
                if CJK.search(s) and s not in seen:
                    seen.add(s)
                    ids.append(s)
    return ids


if __name__ == '__main__':
    for s in msgids(sys.argv[1] if len(sys.argv) > 1 else '.'):
        print(s)
