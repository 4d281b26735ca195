#!/usr/bin/env python3
"""scripts/check-includes on small trees: each case a document, a few files
of src/ and the verdict expected."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "check-includes")

LAYERS = """# Architecture

## Layers

| level | folders and files | what |
|---|---|---|
| 1 | `src/low` | bottom |
| 2 | `src/mid` | middle |
| 3 | `src/top`, `src/mid/owner.*` | top, and one file of mid above the rest of it |

## Upward includes still to remove

| file | includes | why |
|---|---|---|
"""


def tree(root, doc, files):
    os.makedirs(os.path.join(root, "docs"))
    with open(os.path.join(root, "docs", "architecture.md"), "w") as f:
        f.write(doc)
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


BASE = {
    "src/low/a.h": "#pragma once\n",
    "src/mid/b.h": '#pragma once\n#include "low/a.h"\n',
    "src/mid/owner.h": '#pragma once\n#include "mid/b.h"\n',
    "src/top/c.cc": '#include "mid/owner.h"\n#include "low/a.h"\n#include <string>\n',
}

CASES = [
    # name, extra files, extra exception rows, expected status, expected text
    ("downward and sideways includes pass", {}, "", 0, ""),
    ("an include one layer up fails", {"src/low/a.cc": '#include "mid/b.h"\n'}, "", 1,
     "src/low/a.cc: includes mid/b.h, a layer above it (2 over 1)"),
    ("a header including upward fails too", {"src/low/d.h": '#include "top/e.h"\n', "src/top/e.h": ""}, "", 1,
     "src/low/d.h: includes top/e.h"),
    ("a file pattern outranks its folder", {"src/mid/b.cc": '#include "mid/owner.h"\n'}, "", 1,
     "src/mid/b.cc: includes mid/owner.h, a layer above it (3 over 2)"),
    ("a listed upward include passes", {"src/low/a.cc": '#include "mid/b.h"\n'},
     "| `src/low/a.cc` | `mid/b.h` | waiting |\n", 0, ""),
    ("a listed include that is gone fails", {}, "| `src/low/a.cc` | `mid/b.h` | waiting |\n", 1,
     "src/low/a.cc: no longer includes mid/b.h upward"),
    ("a folder in no layer fails", {"src/new/f.h": "#pragma once\n"}, "", 1,
     "src/new/f.h: in no layer"),
    ("an include outside src is not judged", {"src/low/g.cc": '#include "beside.h"\n'}, "", 0, ""),
    ("a module's own header is no circle", {"src/low/a.cc": '#include "low/a.h"\n'}, "", 0, ""),
    ("two modules of one layer including each other fail",
     {"src/mid/x.h": '#pragma once\n', "src/mid/x.cc": '#include "mid/y.h"\n',
      "src/mid/y.h": '#pragma once\n', "src/mid/y.cc": '#include "mid/x.h"\n'}, "", 1,
     "include circle: mid/x, mid/y"),
    ("a circle through a third module fails and names all three",
     {"src/low/p.cc": '#include "low/q.h"\n', "src/low/q.h": '#include "low/r.h"\n',
      "src/low/r.h": "", "src/low/r.cc": '#include "low/p.h"\n', "src/low/p.h": ""}, "", 1,
     "include circle: low/p, low/q, low/r"),
]


class IncludeCheck(unittest.TestCase):
    def test_cases(self):
        for name, extra, rows, status, text in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                tree(root, LAYERS + rows, {**BASE, **extra})
                run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                if text:
                    self.assertIn(text, run.stdout)
                else:
                    self.assertEqual(run.stdout, "")

    def test_a_document_without_layers_fails(self):
        with tempfile.TemporaryDirectory() as root:
            tree(root, "# Architecture\n", BASE)
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 1)
            self.assertIn("gives no layers", run.stdout)


if __name__ == "__main__":
    unittest.main()
