"""Runs one test module of the real-programs tier; exits 77 (skipped) when llama.cpp's programs
or the tiny model are not at hand, so that a plain ctest run passes them over visibly."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from real_support import available  # noqa: E402

if __name__ == "__main__":
    why = available()
    if why:
        print(f"skipped: {why}")
        sys.exit(77)
    unittest.main(module=sys.argv[1], argv=[sys.argv[0], "-v", *sys.argv[2:]])
