"""What both memory tests set up: a lab of the class's `routers`, built once
for the class, a scratch folder beside it, and the source's ping sockets and
the destination's echo replies put back after every test."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import netlab  # noqa: E402


class MemoryCase(netlab.LabTestCase):
    scratch_prefix = "hopscope-memory-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.scratch = tempfile.mkdtemp(prefix=cls.scratch_prefix)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def tearDown(self):
        self.lab.set_ping_sockets(False)
        self.lab.ignore_echo(False)
