"""Runs the README's Python example (given as a file) with a context of its
own current, then checks that the whole 800 x 600-unit frame is the
example's opaque red: every block uploaded and drawn."""

import sys

import numpy as np

from egl_context import Context

gl = Context(80, 60, units=(800, 600))
gl.clear()
source = open(sys.argv[1], encoding="utf-8").read()
exec(compile(source, "README.md (Python example)", "exec"), {"__name__": "__main__"})
frame = np.frombuffer(gl.read(), np.uint8).reshape(60, 80, 4)
bad = int((frame != (255, 0, 0, 255)).any(axis=2).sum())
if bad:
    sys.exit("README's Python example: %d of 4800 pixels are not opaque red" % bad)
print("README's Python example: drew the whole frame red")
