"""A first look at zandrel: what the native module offers."""

import zandrel
from zandrel import _native

print(f"zandrel {zandrel.__version__} from {_native.__file__}")
print(f"{len(_native.__all__)} public callables:")
for name in _native.__all__:
    print(" ", name)
