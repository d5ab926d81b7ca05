#!/usr/bin/env python3
"""Writes a deterministic synthetic package tree for the scan benchmark.

usage: gen_tree.py DIR [FILES] [SEED]

Realistic JavaScript-like text: most files are clean, a small share of lines
fire a rule, some files carry a base64 run or a minified (very long) line,
and a few directories named node_modules/.git hold files that must be skipped.
"""
import os
import random
import sys

CLEAN_LINES = [
    "const {name} = require('./{name}');",
    "function {name}(a, b) {{ return a + b * {num}; }}",
    "  if ({name}.length > {num}) {{ {name}.push({num}); }}",
    "module.exports = {{ {name}, version: '{num}.0.0' }};",
    "// {name} handles the {name} case when the input is empty",
    "export default class {Name} extends Base {{ constructor() {{ super({num}); }} }}",
    "  for (let i = 0; i < {num}; i++) {{ total += values[i] || 0; }}",
    "import {{ {name} }} from '../lib/{name}.js';",
    "    throw new TypeError('{name} must be a string, got ' + typeof {name});",
    "",
]
RISKY_LINES = [
    "const key = process.env.API_KEY;",
    "fetch('https://example.com/api/{name}').then(r => r.json());",
    "eval(payload);",
    "require('child_process').exec('ls');",
    "const u = 'https://registry.example.org/{name}';",
]
WORDS = ["alpha", "parse", "buffer", "stream", "token", "visit", "render", "queue", "cache", "merge",
         "format", "handle", "option", "result", "value", "encode", "schema", "router"]
EXTS = [".js"] * 12 + [".ts", ".mjs", ".cjs", ".json", ".md", ".d.ts", ".tsx", ".map"]


def line(rng):
    if rng.random() < 0.004:
        tmpl = rng.choice(RISKY_LINES)
    else:
        tmpl = rng.choice(CLEAN_LINES)
    name = rng.choice(WORDS) + rng.choice(WORDS).capitalize()
    return tmpl.format(name=name, Name=name.capitalize(), num=rng.randint(0, 999))


def content(rng):
    size = int(rng.lognormvariate(8.6, 1.1))  # median ~5 KB, long tail
    size = min(size, 900_000)
    out, n = [], 0
    while n < size:
        s = line(rng)
        out.append(s)
        n += len(s) + 1
    if rng.random() < 0.02:
        out.insert(rng.randrange(len(out) + 1), "const blob = '" + "QUJD" * rng.randint(10, 200) + "';")
    if rng.random() < 0.03:
        out.append(";".join(line(rng) for _ in range(rng.randint(20, 400))))
    return "\n".join(out) + "\n"


def main():
    root = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 30000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    for i in range(files):
        pkg = "pkg%04d" % (i // 40)
        sub = rng.choice(["", "lib", "lib/util", "dist", "src/core", "node_modules/dep", ".git/objects"])
        d = os.path.join(root, pkg, sub)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d%s" % (i, rng.choice(EXTS))), "w") as f:
            f.write(content(rng))


if __name__ == "__main__":
    main()
