"""scripts/place-modules replaces a module file by renaming a fresh copy over it, so an interpreter that has
the old file loaded keeps running (overwriting it in place crashed every such interpreter on its next call)."""
import os
import pathlib
import shutil
import subprocess
import sys

from zandrel import _native as z

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "place-modules"


def skeleton(tmp_path, built):
    """A folder laid out like the repository: a build folder holding `built` and the package folder."""
    build = tmp_path / "build"
    build.mkdir()
    for name, data in built.items():
        (build / name).write_bytes(data)
    (tmp_path / "python" / "zandrel").mkdir(parents=True)
    return build


def place(tmp_path, build):
    return subprocess.run([str(SCRIPT), str(build)], cwd=tmp_path, capture_output=True, text=True, timeout=60)


def test_a_placed_module_is_a_new_file_and_the_old_one_stays_readable(tmp_path):
    build = skeleton(tmp_path, {"_a.so": b"new a", "_b.so": b"new b", "c.so": b"not a module"})
    target = tmp_path / "python" / "zandrel" / "_a.so"
    target.write_bytes(b"old a")
    old_inode = target.stat().st_ino
    with open(target, "rb") as held:  # stands for the mapping of a running interpreter
        result = place(tmp_path, build)
        assert result.returncode == 0, result.stderr
        assert held.read() == b"old a"
    assert target.read_bytes() == b"new a"
    assert target.stat().st_ino != old_inode
    assert os.access(target, os.X_OK)
    placed = sorted(p.name for p in (tmp_path / "python" / "zandrel").iterdir())
    assert placed == ["_a.so", "_b.so"]  # no temporary left behind, other files not copied


def test_a_running_interpreter_survives_its_module_being_placed_again(tmp_path):
    native = pathlib.Path(z.__file__)
    build = skeleton(tmp_path, {native.name: native.read_bytes()})
    package = tmp_path / "python" / "zandrel"
    shutil.copy(native, package / native.name)
    (package / "__init__.py").write_text("")
    code = f"""
import subprocess, sys
sys.path.insert(0, {str(tmp_path / "python")!r})
from zandrel import _native as z
assert z.__file__.startswith({str(tmp_path)!r})
assert z.rank_buckets_value([3.0, 1.0, 2.0], 3) == [2, 0, 1]
result = subprocess.run([{str(SCRIPT)!r}, {str(build)!r}], cwd={str(tmp_path)!r})
assert result.returncode == 0
assert z.rank_buckets_value([3.0, 1.0, 2.0], 3) == [2, 0, 1]
m = z.ZandrelRegressor(n_estimators=2, min_samples_leaf=1)
m.fit([[0.0], [1.0], [2.0]], [0.0, 1.0, 2.0])
print("ok")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
