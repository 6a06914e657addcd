"""The web edition's speed against the native demo's, a pass of each on the same two
cores (see test_web.test_speed):

    RUCE_TEST_TIMEOUT=600 PYTHONPATH=build/python python3 tests/e2e/test_web_speed.py --build build --source .
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import main  # noqa: E402
from test_web import test_site, test_speed  # noqa: E402

if __name__ == "__main__":
    main([("site", test_site), ("speed", test_speed)])
