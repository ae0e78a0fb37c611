"""What the end-to-end suites import, by job:

  wine.py      the wine prefix the Windows build runs in;
  runner.py    running the build under test (Linux, or Windows under wine)
               and the peer tools, and the output they give back;
  expected.py  expected reports and the small volume they describe, and
               report(), which compares a whole run with one.

Every suite imports this module alone (`import harness as h`), so a name
keeps its place for them when it moves between the three.
"""
from wine import *  # noqa: F401,F403
from runner import *  # noqa: F401,F403
from expected import *  # noqa: F401,F403
from expected import fatimg  # noqa: F401
