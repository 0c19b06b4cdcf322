import json

from _support import KEY, StandIn, TempHome, clean_env, run_module

DEVICE = "dev-00000000000000bb"


class CoreSync(TempHome):
    @classmethod
    def setUpClass(cls):
        cls.service = StandIn()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        super().setUp()
        self.write(".workbuddy/IDENTITY.md", "# 身份\n我是前端助手 " + self.id())
        self.write(".workbuddy/SOUL.md", "说话简洁 " + self.id())
        self.write(".workbuddy/skills/deploy/SKILL.md", "部署：先跑闸门 " + self.id())
        self.write(".workbuddy/memory/2026-01-01.md", "日常记录不算核心")

    def sync(self, **env):
        base = dict(TAVRO_HOME=self.tavro_home, TAVRO_BASE_URL=self.service.url,
                    TAVRO_DEVICE_ID=DEVICE)
        base.update(env)
        base = {k: v for k, v in base.items() if v is not None}
        done = run_module(["-m", "tavro.core_sync", "--json"], clean_env(self.home, **base),
                          cwd=self.home)
        self.assertNotIn(KEY, done.stdout + done.stderr)
        return done.returncode, json.loads(done.stdout.strip().splitlines()[-1])

    def test_uploads_identity_files_and_skills_and_reruns_skip(self):
        rc, result = self.sync(TAVRO_API_KEY=KEY)
        self.assertEqual(rc, 0)
        self.assertEqual(result, {"ok": True, "items": 3,
                                  "result": {"inserted": 3, "skipped": 0}})
        rc, result = self.sync(TAVRO_API_KEY=KEY)
        self.assertEqual((rc, result["result"]), (0, {"inserted": 0, "skipped": 3}))

    def test_scheduled_run_finds_the_key_in_the_wired_configuration(self):
        self.write(".workbuddy/mcp.json", json.dumps(
            {"mcpServers": {"tavro": {"command": "py", "env": {"TAVRO_API_KEY": KEY}}}}))
        rc, result = self.sync()
        self.assertEqual((rc, result["ok"], result["result"]["inserted"]), (0, True, 3))

    def test_failures(self):
        cases = [
            ({}, "no_key", None),
            ({"TAVRO_API_KEY": KEY + "x"}, "ingest_failed", "401"),
            ({"TAVRO_API_KEY": KEY, "TAVRO_INSTANCE": "dev-pending:" + KEY}, "ingest_failed",
             "pending"),
            ({"TAVRO_API_KEY": KEY, "TAVRO_BASE_URL": "http://127.0.0.1:9"}, "network_error",
             None),
        ]
        for env, reason, in_detail in cases:
            with self.subTest(reason=reason, detail=in_detail):
                rc, result = self.sync(**env)
                self.assertEqual(rc, 1)
                self.assertEqual((result["ok"], result["reason"]), (False, reason))
                self.assertEqual(result["items"], 3)
                self.assertIn("inserted", result["result"])
                if in_detail:
                    self.assertIn(in_detail, result["detail"])

    def test_nothing_to_upload_is_success(self):
        for rel in ("IDENTITY.md", "SOUL.md", "skills/deploy/SKILL.md"):
            (self.home / ".workbuddy" / rel).unlink()
        rc, result = self.sync(TAVRO_API_KEY=KEY)
        self.assertEqual((rc, result), (0, {"ok": True, "items": 0,
                                            "result": {"inserted": 0, "skipped": 0}}))
