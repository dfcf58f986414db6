"""Run from the repository root (`python3 -m unittest tests/blackbox/test_names.py`),
the test files are imported as tests.blackbox.*; they import their helpers as
top-level modules, as they do when run from this directory, so this
directory and tests/ go on the module path."""

import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
for _dir in (_HERE, os.path.dirname(_HERE)):
    if _dir not in sys.path:
        sys.path.insert(0, _dir)
