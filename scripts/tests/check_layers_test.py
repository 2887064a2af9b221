#!/usr/bin/env python3
"""scripts/check_layers on a small tree of four modules: `base` at the bottom, `left` and `right`
beside each other on it, `top` on both. Each case changes the tree that passes in one place and
names the line the checker must report for it."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "check_layers")

TABLE = """# Architecture

| folder | target | namespace | holds | depends on |
|---|---|---|---|---|
| `src/base` | `base` | `Base` | the bottom | Qt Core |
| `src/left` | `left` | `Left` | one side | `base` |
| `src/right` (`sim`) | `right` (`right-sim`) | `Right` | the other side | `base` |
| `src/top` | `top` | `Top` | both sides | `left`, `right` |

## Threads
"""


def function(signature, lines, brace="{"):
    """A function whose body, braces included, runs `lines` lines."""
    body = "".join(f"    int x{i} = {i};\n" for i in range(lines - 2))
    return f"{signature}\n{brace}\n{body}}}\n"


def clean_tree():
    return {
        "ARCHITECTURE.md": TABLE,
        "src/CMakeLists.txt": "add_subdirectory(base)\nadd_subdirectory(left)\n"
                              "add_subdirectory(right)\nadd_subdirectory(top)\n",
        "src/base/CMakeLists.txt": "add_library(base STATIC base.cpp base.h)\n"
                                   "target_link_libraries(base PUBLIC Qt5::Core)\n"
                                   "add_subdirectory(tests)\n",
        "src/base/base.h": "#pragma once\n",
        "src/base/base.cpp": '#include "base/base.h"\n' + function("void atTheCeiling()", 200),
        "src/left/CMakeLists.txt": "add_library(left STATIC left.cpp left.h)\n"
                                   "target_link_libraries(left PUBLIC base PRIVATE fmt::fmt)\n",
        "src/left/left.h": '#pragma once\n\n#include "base/base.h"\n',
        "src/left/left.cpp": '#include "left/left.h"\n',
        "src/right/CMakeLists.txt": "add_library(right STATIC right.cpp right.h)\n"
                                    "target_link_libraries(right PUBLIC base)\n"
                                    "add_subdirectory(sim)\n",
        "src/right/right.h": "#pragma once\n",
        "src/right/right.cpp": '#include "right.h"\n',
        "src/right/sim/CMakeLists.txt": "add_library(right_sim STATIC sim.cpp)\n"
                                        "target_link_libraries(right_sim PUBLIC right)\n"
                                        "add_executable(right-sim main.cpp)\n",
        "src/right/sim/sim.cpp": '#include "right/right.h"\n',
        "src/top/CMakeLists.txt": "add_library(top STATIC top.cpp)\n"
                                  "target_link_libraries(top PUBLIC left right base)\n",
        # base only through left and right: what a module depends on, it may use.
        "src/top/top.cpp": '#include "left/left.h"\n#include "right/right.h"\n'
                           '#include "base/base.h"\n#include "top/generated.h"\n',
        # A test reads back with a higher module what its module wrote.
        "src/base/tests/CMakeLists.txt": "add_executable(base_tests base_test.cpp)\n"
                                         "target_link_libraries(base_tests PRIVATE top)\n",
        "src/base/tests/base_test.cpp": '#include "top/top.h"\n',
    }


def edited(changes):
    tree = clean_tree()
    for path, text in changes.items():
        if text is None:
            del tree[path]
        else:
            tree[path] = text
    return tree


CASES = [
    ("sideways_include",
     {"src/right/right.cpp": '#include "right.h"\n\n#include "left/left.h"\n'},
     "src/right/right.cpp:3: includes left/left.h of left, which right does not depend on"),
    ("sideways_include_in_angle_brackets",
     {"src/right/right.cpp": '#include "right.h"\n\n#include <vector>\n#include <left/left.h>\n'},
     "src/right/right.cpp:4: includes left/left.h of left, which right does not depend on"),
    ("include_from_above",
     {"src/left/left.cpp": '#include "left/left.h"\n#include "top/top.h"\n',
      "src/top/top.h": "#pragma once\n"},
     "src/left/left.cpp:2: includes top/top.h of top, which left does not depend on"),
    ("sideways_link",
     {"src/right/sim/CMakeLists.txt": "add_library(right_sim STATIC sim.cpp)\n"
                                      "# left is beside right, not below it\n"
                                      "target_link_libraries(right_sim PUBLIC right\n"
                                      "    PRIVATE left)\n"},
     "src/right/sim/CMakeLists.txt:3: right_sim links left of left, which right does not "
     "depend on"),
    ("commented_brace_over_the_ceiling",
     {"src/left/left.cpp": '#include "left/left.h"\n' +
                           function("void overTheCeiling()", 201,
                                    "{ // one line too many")},
     "src/left/left.cpp:2: overTheCeiling runs 201 lines, more than 200"),
    ("signature_with_a_commented_argument",
     {"src/left/left.cpp": '#include "left/left.h"\n' +
                           function("void overTheCeiling(int a, // the first;\n"
                                    "                    int b)", 201)},
     "src/left/left.cpp:3: overTheCeiling runs 201 lines, more than 200"),
    ("added_before_what_it_depends_on",
     {"src/CMakeLists.txt": "add_subdirectory(base)\nadd_subdirectory(right)\n"
                            "add_subdirectory(top)\nadd_subdirectory(left)\n"},
     "src/CMakeLists.txt:4: left comes after top, but ARCHITECTURE.md's table lists it "
     "before"),
    ("table_names_no_module",
     {"ARCHITECTURE.md": TABLE.replace("| `base` |\n| `src/right`",
                                       "| `base`, `middle` |\n| `src/right`")},
     "ARCHITECTURE.md: the row of left depends on `middle`, which no row holds"),
    ("folder_outside_the_table",
     {"src/stray/stray.cpp": "\n"},
     "src/stray/stray.cpp: its folder is not in ARCHITECTURE.md's module table"),
]


class CheckLayers(unittest.TestCase):
    def run_on(self, tree):
        with tempfile.TemporaryDirectory() as root:
            for path, text in tree.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                    out.write(text)
            done = subprocess.run([sys.executable, CHECKER, "--root", root],
                                  capture_output=True, text=True, check=False)
        return done.returncode, done.stdout.splitlines()

    def test_clean_tree_passes(self):
        code, lines = self.run_on(clean_tree())
        self.assertEqual(lines, [])
        self.assertEqual(code, 0)

    def test_each_breach_is_named(self):
        for name, changes, expected in CASES:
            with self.subTest(name):
                code, lines = self.run_on(edited(changes))
                self.assertEqual(code, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(expected), lines[0])


if __name__ == "__main__":
    unittest.main()
