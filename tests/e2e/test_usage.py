"""The usage text and exit status 2: no arguments, an option whose value is
missing or not a number."""

import netlab

STARS = b"*" * 56


class UsageTest(netlab.LabTestCase):
    routers = 1

    def check_usage(self, result):
        self.assertEqual(result.status, 2, result)
        self.assertEqual(result.out, b"", result)
        self.assertTrue(result.err.startswith(STARS + b"\n"), result)
        self.assertIn(b"Usage:", result.err)

    def test_no_arguments(self):
        self.check_usage(self.lab.tool())

    def test_bad_option_values(self):
        dst = self.lab.dst
        table = [
            ["-c"], ["-i"], ["-m"], ["-w"],
            ["-c", "abc", dst], ["-m", "x", dst], ["-w", "", dst], ["-i", "one", dst],
            ["-w", "-n", dst],           # the next option is no value
            ["-c", "2147483648", dst],   # past the 32-bit range
            ["-m", "-2147483649", dst],
            ["-n", "-c"],
            ["-f"], ["-n", "-f"],        # -f without its file
        ]
        for args in table:
            with self.subTest(args=args):
                self.check_usage(self.lab.tool(*args))

    def test_usage_after_a_traced_host_still_exits_2(self):
        lab = self.lab
        result = lab.tool(lab.dst, "-c")
        self.assertEqual(result.status, 2, result)
        self.assertTrue(result.err.startswith(STARS + b"\n"), result)

    def test_help_and_version_answer_on_standard_output(self):
        lab = self.lab
        usage = lab.tool().err
        version = lab.tool("--version")
        self.assertEqual((version.status, version.err), (0, b""), version)
        self.assertRegex(version.out, rb"^hopscope [0-9]+\.[0-9]+\.[0-9]+\n$")
        help_text = lab.tool("--help").out
        # Our own help, not the usage text that a bad value gets.
        self.assertTrue(help_text.startswith(b"Usage: hopscope [-4]"), help_text)
        self.assertNotIn(STARS, help_text)
        for letter in b"46cfijmnPqtwz":
            self.assertIn(b"\n  -%c " % letter, help_text)
        for args in (["--help"], ["-n", lab.dst, "--help"], ["-c", "--help"]):
            with self.subTest(args=args):
                result = lab.tool(*args)
                self.assertEqual((result.status, result.out, result.err), (0, help_text, b""))
        self.assertTrue(usage.startswith(STARS + b"\n"), usage)

    def test_values_that_are_numbers(self):
        lab = self.lab
        # Read like C's %d: leading blanks, a sign, digits up to anything else.
        table = ((["-c", "+2"], 2), (["-c", "-2"], 3), (["-c", "007"], 7), (["-c", " 2"], 2),
                 (["-c", "2x"], 2), (["-c", "4 probes"], 4), (["-c", "2147483647", "-c", "1"], 1))
        for args, probes in table:
            with self.subTest(args=args):
                data = self.only_document(lab.tool(*(args + [lab.dst])))
                self.check_document(data, lab.dst, self.expected_route(lab), probes=probes)


if __name__ == "__main__":
    netlab.main()
