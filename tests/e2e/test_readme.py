"""The sample report in README.md is the tool's current output on the demo
disk, byte for byte (regenerate it with tools/readme-sample.sh)."""
import os
import re
import unittest

import harness

BEGIN, END = "<!-- BEGIN demo report -->", "<!-- END demo report -->"


def readme_sample():
    with open(os.path.join(harness.ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(re.escape(BEGIN) + r"\n```text\n(.*?)```\n" + re.escape(END), text, re.S)
    assert m, "README.md has no sample block between the markers"
    return m.group(1)


class ReadmeTest(unittest.TestCase):
    def test_sample_matches_demo_report(self):
        image = os.path.join(harness.work_dir("readme"), "demo.img")
        harness.fatimg.demo_disk().save(image)
        # Named relative to its folder (on Windows a leading "/" would choose
        # the menu), in the C locale that the sample shows.
        r = harness.run(["demo.img", "-MBR"], cwd=os.path.dirname(image),
                        env_extra={"LC_ALL": "C"})
        self.assertEqual(r.rc, harness.OK_RC)
        self.maxDiff = None
        self.assertEqual(harness.normalised(r.out).decode("latin-1"), readme_sample(),
                         "README.md is stale: run tools/readme-sample.sh")


if __name__ == "__main__":
    unittest.main()
