import json
import re
import subprocess
import sys
from pathlib import Path

from _support import SOURCE_DIR, TempHome, clean_env

from tavro import identity, settings


class DeviceIdOrder(TempHome):
    def test_environment_wins_and_touches_no_file(self):
        self.assertEqual(identity.device_id(self.tavro_home, "  dev-from-env  "), "dev-from-env")
        self.assertFalse((self.tavro_home / "device.json").exists())

    def test_device_file_then_a_new_one(self):
        cases = [
            ('{"device_id": " dev-0123456789abcdef "}', "dev-0123456789abcdef"),
            ('{"device_id": "   "}', None),   # blank: replaced
            ("{not json", None),                # unreadable: replaced
            ('["dev-0123456789abcdef"]', None),  # not an object: replaced
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                path = self.write(".tavro/device.json", text)
                got = identity.device_id(self.tavro_home)
                if expected:
                    self.assertEqual(got, expected)
                    self.assertEqual(path.read_text(encoding="utf-8"), text)
                else:
                    self.assertRegex(got, r"^dev-[0-9a-f]{16}$")
                    stored = json.loads(path.read_text(encoding="utf-8"))
                    self.assertEqual(stored["device_id"], got)
                    self.assertEqual(list(stored), ["device_id", "created_at"])

    def test_a_new_id_is_kept_for_the_next_start(self):
        first = identity.device_id(self.tavro_home)
        self.assertEqual(identity.device_id(self.tavro_home), first)

    def test_servers_starting_together_agree_on_one_id(self):
        code = ("import sys; from pathlib import Path; from tavro import identity; "
                "print(identity.device_id(Path(sys.argv[1])))")
        env = clean_env(self.home)
        procs = [subprocess.Popen([sys.executable, "-c", code, str(self.tavro_home)],
                                  env=dict(env, PYTHONPATH=str(Path(identity.__file__).parents[1])),
                                  stdout=subprocess.PIPE, text=True) for _ in range(6)]
        ids = {p.communicate(timeout=60)[0].strip() for p in procs}
        self.assertEqual(len(ids), 1, ids)


class BaseUrl(TempHome):
    def test_environment_first_else_the_installers_default(self):
        header = (SOURCE_DIR / "installer_gui" / "service_client.hpp").read_text(encoding="utf-8")
        installer_default = re.search(r'DEFAULT_BASE_URL = "([^"]+)"', header).group(1)
        self.assertEqual(settings.DEFAULT_BASE_URL, installer_default)
        cases = [({}, installer_default), ({"TAVRO_BASE_URL": ""}, installer_default),
                 ({"TAVRO_BASE_URL": " http://127.0.0.1:9/ "}, "http://127.0.0.1:9")]
        for env, expected in cases:
            with self.subTest(env=env):
                self.assertEqual(settings.base_url(env), expected)


class Resolve(TempHome):
    """Scheduled runs have no agent environment: they read what the installer left."""

    def resolve(self, env=None):
        env = dict(env or {}, TAVRO_HOME=str(self.tavro_home), TAVRO_DEVICE_ID="dev-x")
        return settings.resolve(env, user_home=self.home)

    def test_environment_key_wins(self):
        self.write(".tavro/tavro_team.key", "file-key\n")
        s = self.resolve({"TAVRO_API_KEY": " env-key "})
        self.assertEqual((s.key, s.key_source), ("env-key", "env:TAVRO_API_KEY"))

    def test_remembered_key_file_by_the_one_line_rule(self):
        self.write(".tavro/tavro_team.key", "\ufeff\n  \n# comment\n  abc  \nzzz\n")
        self.assertEqual(self.resolve().key, "abc")

    def test_wired_configurations_in_order(self):
        self.write(".workbuddy/mcp.json", json.dumps({"mcpServers": {"tavro": {"env": {
            "TAVRO_API_KEY": "wb-key", "TAVRO_SUBJECT": "alice"}}}}))
        self.write(".codex/config.toml",
                   '[other]\nTAVRO_API_KEY = "nope"\n\n[mcp_servers.tavro]\ncommand = "C:\\\\py"\n\n'
                   '[mcp_servers.tavro.env]\nTAVRO_API_KEY = "cx-\\"key\\\\"\n'
                   'TAVRO_INSTANCE = "dev-x:sec"\n')
        s = self.resolve()
        self.assertEqual((s.key, s.key_source, s.subject, s.instance),
                         ("wb-key", "config:workbuddy", "alice", "dev-x:sec"))
        (self.home / ".workbuddy" / "mcp.json").write_text("{broken", encoding="utf-8")
        self.assertEqual(self.resolve().key, 'cx-"key\\')

    def test_instance_from_the_identity_file(self):
        self.write(".tavro/instance.json", json.dumps(
            {"local_instance_id": "dev-x", "secret": "S3cr3t", "instance_serial": "1"}))
        s = self.resolve({"TAVRO_API_KEY": "k"})
        self.assertEqual(s.instance, "dev-x:S3cr3t")
        self.assertIn("S3cr3t", s.secrets())
        self.assertIn("k", s.secrets())

    def test_nothing_found(self):
        s = self.resolve()
        self.assertEqual((s.key, s.instance), ("", ""))
