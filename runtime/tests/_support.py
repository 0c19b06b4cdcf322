"""What the package tests share: the sources on sys.path, the stand-in memory service, and
child runs with a clean environment."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

RUNTIME = Path(__file__).resolve().parent.parent
SOURCE_DIR = Path(os.environ.get("TAVRO_SOURCE_DIR", RUNTIME.parent))
BUILD_DIR = Path(os.environ.get("TAVRO_BUILD_DIR", SOURCE_DIR / "build" / "default"))
PACKAGE_PATHS = [str(RUNTIME / "tavro"), str(RUNTIME / "tavro_mcp")]
for p in reversed(PACKAGE_PATHS):
    if p not in sys.path:
        sys.path.insert(0, p)

KEY = "tk-live-7Qz9-secret-team-key"
SEED = {
    "keys": {KEY: {"org": "org-test"}},
    "pending_instances": ["dev-pending"],
}


def clean_env(home: Path, **extra) -> dict:
    """Only what a child needs; never the developer's TAVRO_* variables."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TAVRO_") and not k.startswith("PIP_")}
    env.update(HOME=str(home), USERPROFILE=str(home), PYTHONDONTWRITEBYTECODE="1",
               LANG="C.UTF-8")
    env.pop("PYTHONPATH", None)
    env.update({k: str(v) for k, v in extra.items()})
    return env


class StandIn:
    """tavro-memory-dev on an ephemeral port of 127.0.0.1."""

    def __init__(self, seed=None):
        exe = BUILD_DIR / "tavro-memory-dev"
        if not exe.exists():
            raise unittest.SkipTest(f"{exe} not built")
        self.dir = Path(tempfile.mkdtemp(prefix="tavro-standin-"))
        (self.dir / "seed.json").write_text(json.dumps(seed or SEED), encoding="utf-8")
        port_file = self.dir / "port"
        self.proc = subprocess.Popen(
            [str(exe), "--port", "0", "--seed", str(self.dir / "seed.json"), "--port-file",
             str(port_file)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (port_file.exists() and port_file.read_text().strip()):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("stand-in service did not start")
            time.sleep(0.02)
        self.url = f"http://127.0.0.1:{int(port_file.read_text())}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class TempHome(unittest.TestCase):
    """A fresh user home per test, with the Tavro home inside it."""

    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="tavro-home-"))
        self.tavro_home = self.home / ".tavro"
        self.addCleanup(shutil.rmtree, self.home, True)

    def write(self, rel: str, text):
        p = self.home / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            p.write_bytes(text)
        else:
            p.write_text(text, encoding="utf-8")
        return p

    def events(self):
        path = self.tavro_home / "events.jsonl"
        if not path.exists():
            return []
        return [json.loads(l) for l in path.read_text(encoding="utf-8").splitlines() if l]


def run_module(args, env, cwd, python=sys.executable, timeout=120):
    """A package module run from the sources, as the installer runs it from a venv."""
    env = dict(env)
    env["PYTHONPATH"] = os.pathsep.join(PACKAGE_PATHS)
    return subprocess.run([python] + args, env=env, cwd=str(cwd), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, encoding="utf-8", timeout=timeout)
