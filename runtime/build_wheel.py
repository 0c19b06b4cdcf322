"""Builds one pure-Python wheel offline: setuptools and wheel of the interpreter running this
script, no index, no build isolation. Works on a copy so the source tree stays clean.

    python3 build_wheel.py SOURCE_DIR OUT_DIR WORK_DIR EXPECTED_WHEEL_NAME
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path


def main() -> int:
    src, out, work, expected = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4]
    copy = work / src.name
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(src, copy, ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "build",
                                                             "*.egg-info"))
    out.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PIP_NO_INDEX="1",
               SOURCE_DATE_EPOCH="315532800")  # same sources, same bytes
    cmd = [sys.executable, "-c", "from setuptools import setup; setup()", "-q", "bdist_wheel",
           "--dist-dir", str(out), "--bdist-dir", str(work / (src.name + "-bdist"))]
    done = subprocess.run(cmd, cwd=str(copy), env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    if done.returncode != 0 or not (out / expected).is_file():
        sys.stderr.write(done.stdout + done.stderr)
        sys.stderr.write(f"wheel {expected} was not built\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
