#!/usr/bin/env python3
# The inversion of inversion_bench written as a scientist would batch it with numpy, for the
# benchmark's comparison: every record of the batch goes through each step at once (normal
# equations, regularisation, the negative point removal, post-transform and statistics).
# A removed point keeps its row and column as a unit row and column with a zero right-hand
# side, which solves the reduced system of each record within one batched solve.
#
# Usage: numpy_inversion.py INPUT
# INPUT holds whitespace-separated numbers: m p q records iterations initial_coef next_coef,
# then the instrument matrix (m x p), the post-transform (p x q), the regularisation smoothing
# (p x p), the record's currents (m) and variances (m), all row by row. The batch is that many
# copies of the record. Prints "<seconds> <records>", the seconds of the computation alone.
# Needs Debian's numpy, a benchmark-only dependency that scripts/setup does not install:
#   apt-get install python3-numpy
# Exits with 3 when numpy is missing, so the benchmark skips the comparison.

import sys
import time

try:
    import numpy as np
except ImportError:
    sys.exit(3)

MISSING_VARIANCE = 1e10
CHUNK = 256


def read_input(path):
    with open(path) as f:
        values = np.array(f.read().split(), dtype=float)
    m, p, q, records, iterations = (int(v) for v in values[:5])
    initial_coef, next_coef = values[5], values[6]
    at = 7

    def take(count, shape):
        nonlocal at
        block = values[at:at + count].reshape(shape)
        at += count
        return block

    a = take(m * p, (m, p))
    post = take(p * q, (p, q))
    smoothing = take(p * p, (p, p))
    cur = take(m, (m,))
    var = take(m, (m,))
    return a, post, smoothing, cur, var, records, iterations, initial_coef, next_coef


def invert(a, post, smoothing, cur, var, iterations, initial_coef, next_coef):
    records, m = cur.shape
    p = a.shape[1]
    y = np.where(np.isnan(cur), 0.0, cur)
    var = np.where(np.isnan(cur), MISSING_VARIANCE, var)
    var = np.where(y < 0.0, var + y * y, var)
    w = 1.0 / var

    wa = w[:, :, None] * a[None, :, :]
    # Stacked into single matrix products, which numpy hands to BLAS; N is symmetric, so
    # (W A)^T A serves for A^T W A.
    normal = (wa.transpose(0, 2, 1).reshape(-1, m) @ a).reshape(records, p, p)
    rhs = (y[:, None, :] @ wa)[:, 0, :]
    diag = np.arange(p)

    first = normal.copy()
    first[:, diag, diag] *= 1.0 + initial_coef
    c0 = np.linalg.inv(first)
    x0 = (c0 @ rhs[:, :, None])[:, :, 0]
    vpar = np.maximum(c0[:, diag, diag] * next_coef / (x0 * x0), initial_coef)
    vpar = vpar @ smoothing.T

    regularised = normal.copy()
    regularised[:, diag, diag] *= 1.0 + vpar
    covariance = np.linalg.inv(regularised)
    x = (covariance @ rhs[:, :, None])[:, :, 0]

    active = np.ones((records, p), dtype=bool)
    for _ in range(iterations):
        masked = np.where(active, x, np.inf)
        lowest = np.argmin(masked, axis=1)
        rows = np.arange(records)
        removing = masked[rows, lowest] < 0.0
        if not removing.any():
            break
        active[rows[removing], lowest[removing]] = False
        keep = active[:, :, None] & active[:, None, :]
        reduced = np.where(keep, regularised, 0.0)
        reduced[:, diag, diag] = np.where(active, regularised[:, diag, diag], 1.0)
        solved = np.linalg.solve(reduced, np.where(active, rhs, 0.0)[:, :, None])[:, :, 0]
        # Records whose removal already ended keep their solution.
        x = np.where(removing[:, None], solved, x)

    values = x @ post
    q = post.shape[1]
    half = (covariance.reshape(-1, p) @ post).reshape(records, p, q)
    band = (half.transpose(0, 2, 1).reshape(-1, p) @ post).reshape(records, q, q)
    calculated = x @ a.T
    error = calculated - cur
    rms = np.sqrt((error * error).sum(axis=1)) / np.sqrt(m)
    return values, band, rms


def main():
    a, post, smoothing, cur, var, records, iterations, initial_coef, next_coef = read_input(
        sys.argv[1])
    batch_cur = np.tile(cur, (records, 1))
    batch_var = np.tile(var, (records, 1))
    start = time.perf_counter()
    # Chunks small enough for the caches; one huge batch is slower.
    for first in range(0, records, CHUNK):
        invert(a, post, smoothing, batch_cur[first:first + CHUNK], batch_var[first:first + CHUNK],
               iterations, initial_coef, next_coef)
    print(f"{time.perf_counter() - start:.6f} {records}")


if __name__ == '__main__':
    main()
