"""The built wheels in a fresh virtual environment, and the updater run as the scheduled tasks
run it: from the Tavro home, with no agent environment."""
import json
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from _support import BUILD_DIR, KEY, SEED, SOURCE_DIR, StandIn, TempHome, clean_env

WHEELS = BUILD_DIR / "data" / "wheels"
WHEEL_FILES = ["tavro-0.3.7-py3-none-any.whl", "tavro_mcp-0.3.7-py3-none-any.whl"]
REQUIREMENTS = ["tavro-mcp>=0.3.0", "tavro>=0.3.0"]
DEVICE = "dev-00000000000000cc"


def make_venv(where: Path) -> Path:
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(where)], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    return where / "bin" / "python3"


class Env:
    """One venv with the wheels installed and one stand-in service for the whole module."""

    dir = venv_python = install = service = None


def setUpModule():
    Env.dir = Path(tempfile.mkdtemp(prefix="tavro-venv-"))
    Env.venv_python = make_venv(Env.dir / "venv")
    Env.install = subprocess.run(
        [str(Env.venv_python), "-m", "pip", "install", "-U", "--no-input", "--no-index",
         "--find-links", str(WHEELS)] + REQUIREMENTS,
        cwd=str(Env.dir), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    Env.service = StandIn(dict(SEED, actions=[
        {"id": "a1", "instance": DEVICE, "action": "core_sync", "status": "queued"},
        {"id": "a2", "instance": DEVICE, "action": "touch {marker}", "status": "queued"},
        {"id": "a3", "instance": DEVICE, "action": "ping", "status": "queued"},
        {"id": "a4", "instance": "dev-other", "action": "ping", "status": "queued"},
    ]))


def tearDownModule():
    if Env.service:
        Env.service.stop()
    shutil.rmtree(Env.dir, ignore_errors=True)


class Wheels(unittest.TestCase):
    def test_wheels_are_built_with_their_exact_names_and_install_offline(self):
        self.assertEqual(sorted(p.name for p in WHEELS.glob("*.whl")), WHEEL_FILES)
        self.assertEqual(Env.install.returncode, 0, Env.install.stdout + Env.install.stderr)
        done = subprocess.run([str(Env.venv_python), "-c",
                               "import tavro, tavro_mcp; print(tavro.__version__, "
                               "tavro_mcp.__version__)"], cwd="/", capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.stdout.split(), ["0.3.7", "0.3.7"])


class Updater(TempHome):
    """Runs data/tavro_update.py with the venv's interpreter from the Tavro home."""

    def setUp(self):
        super().setUp()
        self.assertEqual(Env.install.returncode, 0, "the wheels did not install")
        self.service = Env.service
        self.tavro_home.mkdir(parents=True)
        self.script = self.tavro_home / "tavro_update.py"
        shutil.copy(SOURCE_DIR / "data" / "tavro_update.py", self.script)
        self.write(".workbuddy/IDENTITY.md", "我是更新测试的身份文件 " + self.id())
        # A download folder with a module that must never be imported.
        self.downloads = self.home / "Downloads"
        self.marker = self.home / "imported-from-downloads"
        self.write("Downloads/tavro/__init__.py",
                   f"open({str(self.marker)!r}, 'w').write('x')\nraise SystemExit(9)\n")

    def run_updater(self, *args, **env):
        base = dict(TAVRO_BASE_URL=self.service.url, PIP_NO_INDEX="1",
                    PIP_FIND_LINKS=str(WHEELS))
        base.update(env)
        done = subprocess.run([str(Env.venv_python), str(self.script)] + list(args),
                              env=clean_env(self.home, **base), cwd=str(self.downloads),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              encoding="utf-8", timeout=300)
        self.assertNotIn(KEY, done.stdout + done.stderr)
        self.assertFalse(self.marker.exists(), "a module of the current directory was imported")
        return done.returncode, json.loads(done.stdout.strip().splitlines()[-1]), done.stdout

    def test_upgrade_then_core_sync(self):
        self.write(".tavro/tavro_team.key", KEY + "\n")
        rc, result, out = self.run_updater()
        self.assertEqual((rc, result), (0, {"ok": True, "upgrade": True, "core_sync": True}),
                         out)
        self.assertIn("核心记忆已同步：1 条（新增 1 / 跳过 0）", out)

    def test_failed_core_sync_fails_the_run_after_the_upgrade(self):
        rc, result, _ = self.run_updater()  # no key anywhere
        self.assertEqual((rc, result), (1, {"ok": False, "upgrade": True, "core_sync": False}))

    def test_actions_run_only_known_names(self):
        self.write(".tavro/tavro_team.key", KEY + "\n")
        self.write(".tavro/instance.json", json.dumps(
            {"local_instance_id": DEVICE, "secret": "inst-secret", "instance_serial": "1"}))
        rc, result, out = self.run_updater("--actions-only")
        self.assertEqual(rc, 0, out)
        self.assertEqual([(a["id"], a["action"], a["status"], a["acked"])
                          for a in result["actions"]],
                         [("a1", "core_sync", "done", True), ("a2", "?", "rejected", True),
                          ("a3", "ping", "done", True)])
        self.assertNotIn("touch", out)
        rc, again, _ = self.run_updater("--actions-only")
        self.assertEqual((rc, again["actions"]), (0, []))

    def test_actions_need_key_and_instance(self):
        rc, result, _ = self.run_updater("--actions-only")
        self.assertEqual((rc, result["reason"]), (1, "no_key"))
        self.write(".tavro/tavro_team.key", KEY + "\n")
        rc, result, _ = self.run_updater("--actions-only")
        self.assertEqual((rc, result["reason"]), (1, "no_instance"))


if __name__ == "__main__":
    unittest.main()
