#!/usr/bin/env python3
"""Tests of scripts/check-layers on small trees of its own."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers")
loader = importlib.machinery.SourceFileLoader("check_layers", SCRIPT)
spec = importlib.util.spec_from_loader("check_layers", loader)
check_layers = importlib.util.module_from_spec(spec)
loader.exec_module(check_layers)


class Tree:
    """A temporary source tree: {path: text}."""

    def __init__(self, files):
        self.dir = tempfile.TemporaryDirectory()
        for path, text in files.items():
            full = os.path.join(self.dir.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)

    def __enter__(self):
        return self.dir.name

    def __exit__(self, *exc):
        self.dir.cleanup()


# A layered tree that keeps both rules.
CLEAN = {
    "platform/core/error.h": "#pragma once\n",
    "clientutil/options.h": '#pragma once\n#include "platform/core/error.h"\n',
    "server/config.h": '#include "clientutil/options.h"\n',
    "server/login/login.h": '#include "platform/core/error.h"\n',
    "server/server.cpp": '#include "server/config.h"\n#include "server/login/login.h"\n',
    "cmd/server/main.cpp": '#include "server/config.h"\n',
    "bench/server_bench.cpp": '#include "server/config.h"\n',
}


class CheckLayersTest(unittest.TestCase):
    def violations(self, changes):
        with Tree({**CLEAN, **changes}) as root:
            return check_layers.check(root)

    def test_clean_tree_passes(self):
        self.assertEqual(self.violations({}), [])

    def test_each_violation_names_file_line_and_include(self):
        cases = [
            ("a library including the server's configuration, which includes the library's options",
             {"clientutil/backend.h": '#pragma once\n\n#include "server/config.h"\n'},
             ["clientutil/backend.h:3: includes server/config.h: only server/, cmd/, tests/, fuzz/ and bench/ "
              "may include server/*",
              "cycle between directories: clientutil -> server -> clientutil\n"
              "  clientutil/backend.h:3: includes server/config.h\n"
              "  server/config.h:1: includes clientutil/options.h"]),
            ("a library test including the server",
             {"clientutil/backend_test.cpp": '#include "server/login/login.h"\n'},
             ["clientutil/backend_test.cpp:1: includes server/login/login.h: only server/, cmd/, tests/, fuzz/ "
              "and bench/ may include server/*"]),
            ("a cycle inside the server",
             {"server/login/login.cpp": '#include "server/config.h"\n'},
             ["cycle between directories: server -> server/login -> server\n"
              "  server/server.cpp:2: includes server/login/login.h\n"
              "  server/login/login.cpp:1: includes server/config.h"]),
            ("a cycle of three directories below the server",
             {"platform/a/a.h": '#include "platform/b/b.h"\n',
              "platform/b/b.h": '#include "platform/c/c.h"\n',
              "platform/c/c.h": '\n#include "platform/a/a.h"\n'},
             ["cycle between directories: platform/a -> platform/b -> platform/c -> platform/a\n"
              "  platform/a/a.h:1: includes platform/b/b.h\n"
              "  platform/b/b.h:1: includes platform/c/c.h\n"
              "  platform/c/c.h:2: includes platform/a/a.h"]),
        ]
        for name, changes, want in cases:
            with self.subTest(name):
                self.assertEqual(self.violations(changes), want)

    def test_what_is_not_an_edge(self):
        cases = [
            ("a test reaching a module above its own",
             {"platform/core/error_test.cpp": '#include "clientutil/options.h"\n'}),
            ("an include in a line comment", {"clientutil/backend.h": '// #include "server/config.h"\n'}),
            ("a quoted include of no file of the tree", {"clientutil/backend.h": '#include "gtest/gtest.h"\n'}),
            ("a system include", {"clientutil/backend.h": "#include <server/config.h>\n"}),
            ("a build tree", {"build/server/x.cpp": "", "build/clientutil/gen.cpp": '#include "server/config.h"\n'}),
            ("the test drivers", {"tests/integration/t.cpp": '#include "server/config.h"\n',
                                  "fuzz/f.cpp": '#include "server/login/login.h"\n'}),
        ]
        for name, changes in cases:
            with self.subTest(name):
                self.assertEqual(self.violations(changes), [])

    def test_command_fails_and_prints_the_violation(self):
        with Tree({**CLEAN, "serverutil/tls.h": '#include "server/config.h"\n'}) as root:
            run = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("serverutil/tls.h:1: includes server/config.h", run.stdout)
        self.assertIn("check-layers: 1 violation(s)", run.stderr)


if __name__ == "__main__":
    unittest.main()
