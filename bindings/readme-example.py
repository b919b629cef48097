#!/usr/bin/env python3
"""Prints the README's example for one language (the first fenced block of
that language in its section "From your language"), so that the tests run
the example as the README shows it.
    bindings/readme-example.py python|csharp|pascal"""

import os
import re
import sys

readme = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
text = open(readme, encoding="utf-8").read()
m = re.search(r"^## From your language\n(.*?)(?=^## )", text, re.S | re.M)
if not m:
    sys.exit("README.md has no section \"From your language\"")
block = re.search(r"^```%s\n(.*?)^```" % re.escape(sys.argv[1]), m.group(1), re.S | re.M)
if not block:
    sys.exit("README.md's \"From your language\" has no %s example" % sys.argv[1])
sys.stdout.write(block.group(1))
