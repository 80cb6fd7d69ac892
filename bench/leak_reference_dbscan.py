"""Reference clustering for leak_bench: DBSCAN of a point file, fit timed.

Usage: leak_reference_dbscan.py POINTS MIN_SAMPLES LABELS

POINTS holds little-endian float64 pairs (x, y) in metres. The labels are
written to LABELS as little-endian int32. Prints one line:
"fit_seconds=S peak_bytes=B", B being the growth of the peak resident size
during the fit.
"""

import resource
import sys
import time

import numpy as np
from sklearn.cluster import DBSCAN


def main():
    points_path, min_samples, labels_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    points = np.fromfile(points_path, dtype="<f8").reshape(-1, 2)
    model = DBSCAN(eps=15.0, min_samples=min_samples, algorithm="kd_tree", n_jobs=1)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    model.fit(points)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    model.labels_.astype("<i4").tofile(labels_path)
    print(f"fit_seconds={seconds:.6f} peak_bytes={(after - before) * 1024}")


if __name__ == "__main__":
    main()
