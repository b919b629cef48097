#!/usr/bin/env python3
"""Prints the README's example for one language (the first fenced block of
that language in its section "From your language"), so that the tests run
the example as the README shows it.
    bindings/readme-example.py [--readme FILE] python|csharp|pascal"""

import argparse
import os
import re
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--readme", default=os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                 "README.md"))
ap.add_argument("language", choices=["python", "csharp", "pascal"])
opts = ap.parse_args()
text = open(opts.readme, encoding="utf-8").read()
m = re.search(r"^## From your language\n(.*?)(?=^## )", text, re.S | re.M)
if not m:
    sys.exit(opts.readme + " has no section \"From your language\"")
block = re.search(r"^```%s\n(.*?)^```" % re.escape(opts.language), m.group(1), re.S | re.M)
if not block:
    sys.exit("README.md's \"From your language\" has no %s example" % opts.language)
sys.stdout.write(block.group(1))
