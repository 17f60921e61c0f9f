"""The seeded generator of the neural encoders, written out for the tests: SplitMix64 draws and the
single-precision rounding of a draw."""
import numpy as np

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def mix(x):
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def splitmix64(seed, count):
    state, out = seed, []
    for _ in range(count):
        state = (state + GAMMA) & MASK
        out.append(mix(state))
    return out


def f32_of_int(value):
    """Round an unsigned integer to the nearest single-precision value, ties to even."""
    bits = value.bit_length()
    if bits <= 24:
        return np.float32(value)
    shift = bits - 24
    q, r = divmod(value, 1 << shift)
    half = 1 << (shift - 1)
    if r > half or (r == half and q & 1):
        q += 1
    return np.float32(q << shift)


def initial_weight(draw, fan_in):
    """The graph encoders' initial weight u(z) for a layer reading fan_in channels, in single precision."""
    f = np.float32
    scale = f(1.0) / np.sqrt(f(fan_in))
    return ((f32_of_int(draw) * f(2.0**-64)) * f(2.0) - f(1.0)) * scale * f(0.1)
