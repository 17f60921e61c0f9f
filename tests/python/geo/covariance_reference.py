"""The four covariance kernels' correlations written from their textbook forms, for the geostatistics tests."""
import math

import numpy as np


def correlation(kernel, h):
    if kernel == "exponential":
        return np.exp(-h)
    if kernel == "squared_exponential":
        return np.exp(-h * h)
    if kernel == "matern_3_2":
        s = math.sqrt(3) * h
        return (1 + s) * np.exp(-s)
    s = math.sqrt(5) * h
    return (1 + s + s * s / 3) * np.exp(-s)
