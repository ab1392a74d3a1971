"""`pip install ./bindings/python` offline, and the installed package finding
the library by itself (no TARVIK32_LIBRARY) on the loader's path."""
import os
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def test_pip_install_offline_and_find_the_library(tmp_path):
    source = tmp_path / "src"
    shutil.copytree(HERE.parent, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    target = tmp_path / "site"
    p = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                        "--no-deps", "--quiet", "--target", str(target), str(source)],
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr
    assert (target / "tarvik32" / "py.typed").is_file()

    library = pathlib.Path(os.environ["TARVIK32_LIBRARY"]).resolve()
    env = {k: v for k, v in os.environ.items() if k not in ("TARVIK32_LIBRARY", "PYTHONPATH")}
    env.update(PYTHONPATH=str(target), LD_LIBRARY_PATH=str(library.parent))
    probe = ("import tarvik32, tarvik32._native as n; lib = n.library(); "
             "print(tarvik32.__version__, lib.tvk_idtblgetidno(), tarvik32.__file__)")
    p = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=env, timeout=60,
                       cwd=str(tmp_path))
    assert p.returncode == 0, p.stderr
    version, count, where = p.stdout.split()
    assert count == "0" and where.startswith(str(target))
