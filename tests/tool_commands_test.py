#!/usr/bin/env python3
"""A quor built with only some commands (QUOR_TOOL_COMMANDS), run as a binary.

The commands left out refuse in one line that names the build that has them;
--help lists only what the program has; the command that is there runs.

Run: tool_commands_test.py QUOR_DECODE_ONLY [unittest arguments]
"""

import subprocess
import sys
import unittest

TOOL = None
LEFT_OUT = ["demo", "serve", "call", "monitor", "replay", "bench", "pcap", "schema", "describe"]


def run(args, stdin=b""):
    return subprocess.run([TOOL] + args, input=stdin, capture_output=True, timeout=30)


class DecodeOnly(unittest.TestCase):
    def test_left_out_commands_refuse_in_one_line(self):
        # Also with global options before and a command's own after: the
        # refusal comes before anything the command would parse.
        for name in LEFT_OUT:
            for args in ([name], ["--json", name, "--help"], [name, "unix:/nonexistent/x.sock"]):
                with self.subTest(args=args):
                    r = run(args)
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(
                        r.stderr.decode(),
                        "quor: %s is not part of this build (make build has every command)\n" % name)

    def test_help_lists_only_the_commands_built(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        out = r.stdout.decode()
        commands = out[out.index("Commands:\n"):out.index("\nAddresses:")].splitlines()[1:]
        self.assertEqual([line.split()[0] for line in commands], ["decode"], out)
        self.assertIn("Exit status:\n", out)

    def test_the_command_built_runs(self):
        r = run(["decode"], stdin=b"abc")
        self.assertIn(b"truncated frame at offset 0", r.stderr)
        self.assertNotIn(b"not part of this build", r.stderr)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
