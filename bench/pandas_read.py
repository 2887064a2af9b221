#!/usr/bin/env python3
# Reads data files with pandas as a scientist would load them, for reader_bench's comparison:
#   pandas.read_csv(path, sep='\t', comment='#', header=None)
# Prints "<seconds> <rows>" for all files together. Needs Debian's pandas, a benchmark-only
# dependency that scripts/setup does not install:
#   apt-get install python3-pandas
# Exits with 3 when pandas is missing, so the benchmark skips the comparison.

import sys
import time

try:
    import pandas
except ImportError:
    sys.exit(3)

start = time.perf_counter()
rows = 0
for path in sys.argv[1:]:
    frame = pandas.read_csv(path, sep='\t', comment='#', header=None, low_memory=False)
    rows += len(frame)
print(f"{time.perf_counter() - start:.6f} {rows}")
