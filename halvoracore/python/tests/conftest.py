"""The tests mirror the package, one folder per subpackage; what several
folders share (codegen_support) sits here, on the path of each."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
