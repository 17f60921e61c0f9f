"""zandrel: spatial and temporal machine learning on a native core."""

from . import _native
from ._native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
__version__ = "0.1.0"
