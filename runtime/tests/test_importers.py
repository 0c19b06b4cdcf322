import json
import subprocess
import sys

from _support import PACKAGE_PATHS, TempHome, clean_env

from tavro.importers import ADAPTERS, adapter_for
from tavro.importers._files import MAX_FILE_BYTES

RULES = "<!-- TAVRO-RULES:BEGIN v1 -->\n## 记忆规则\n先召回再回答\n<!-- TAVRO-RULES:END -->\n\n"

# What the installer runs in the target interpreter to preview the history.
ENUM_SCRIPT = """
import importlib, json, sys
agent, root = sys.argv[1], sys.argv[2]
table = {"workbuddy": ("tavro.importers.workbuddy", "WorkBuddyAdapter"),
         "codex": ("tavro.importers.codex", "CodexAdapter"),
         "claude": ("tavro.importers.claude", "ClaudeAdapter"),
         "cursor": ("tavro.importers.cursor", "CursorAdapter")}
mod, cls = table[agent]
A = getattr(importlib.import_module(mod), cls)
try:
    a = A(root=root)
except TypeError:
    a = A()
items = [i.to_api() for i in a.enumerate()]
kinds = {}
for i in items:
    kinds[i.get("kind") or "memory"] = kinds.get(i.get("kind") or "memory", 0) + 1
print(json.dumps({"agent": agent, "count": len(items),
                  "bytes": sum(len((i.get("text") or "").encode()) for i in items),
                  "kinds": kinds, "items": items}, ensure_ascii=False))
"""


class Adapters(TempHome):
    def setUp(self):
        super().setUp()
        self.write(".workbuddy/IDENTITY.md", "# 我是小蓝\n负责前端")
        self.write(".workbuddy/SOUL.md", "\ufeff温和、直接")
        self.write(".workbuddy/USER.md", "")  # empty: nothing to share
        self.write(".workbuddy/MEMORY.md", "# 记忆\n" + RULES + "用户喜欢 uv\r\n")
        self.write(".workbuddy/skills/deploy/SKILL.md", "部署步骤")
        self.write(".workbuddy/memory/2026-03-01.md", "周会记录 ".encode("utf-8") + b"\xff")
        self.write(".workbuddy/memory/big.md", "x" * (MAX_FILE_BYTES + 1))
        self.write(".codex/AGENTS.md", RULES)  # only the installer's block: nothing of the user's
        self.write(".codex/skills/review/SKILL.md", "# Review\n看 diff")
        self.write(".claude/CLAUDE.md", "用中文回答")
        self.write(".cursor/rules/style.mdc", "两空格缩进")

    def items(self, agent, root):
        return [i.to_api() for i in adapter_for(agent, root=root).enumerate()]

    def test_workbuddy_files_kinds_and_cleaning(self):
        items = self.items("workbuddy", self.home / ".workbuddy")
        by_path = {i["metadata"]["path"]: i for i in items}
        self.assertEqual(list(by_path), ["IDENTITY.md", "SOUL.md", "MEMORY.md",
                                         "skills/deploy/SKILL.md", "memory/2026-03-01.md"])
        self.assertEqual([by_path[p]["kind"] for p in by_path],
                         ["persona", "persona", "memory", "skill", "memory"])
        self.assertEqual(by_path["SOUL.md"]["text"], "温和、直接")
        # The installer's own rules block is not the user's memory.
        self.assertEqual(by_path["MEMORY.md"]["text"], "# 记忆\n\n用户喜欢 uv")
        self.assertEqual(by_path["memory/2026-03-01.md"]["text"], "周会记录 \ufffd")
        self.assertEqual(by_path["skills/deploy/SKILL.md"]["metadata"],
                         {"agent": "workbuddy", "path": "skills/deploy/SKILL.md",
                          "title": "deploy"})
        self.assertNotIn(str(self.home), json.dumps(items, ensure_ascii=False))

    def test_root_may_be_the_agent_directory_or_the_home(self):
        for agent in ADAPTERS:
            with self.subTest(agent=agent):
                from_home = self.items(agent, self.home)
                self.assertEqual(from_home, self.items(agent, self.home / ("." + agent)))
                self.assertTrue(from_home)
        self.assertEqual(self.items("codex", self.home),
                         [{"text": "# Review\n看 diff", "kind": "skill",
                           "metadata": {"agent": "codex", "path": "skills/review/SKILL.md",
                                        "title": "Review"}}])

    def test_missing_directory_yields_nothing(self):
        self.assertEqual(self.items("cursor", self.home / "nowhere"), [])

    def test_core_items_are_identity_files_and_skills(self):
        core = adapter_for("workbuddy", root=self.home).core_items()
        self.assertEqual([i.metadata["path"] for i in core],
                         ["IDENTITY.md", "SOUL.md", "MEMORY.md", "skills/deploy/SKILL.md"])

    def test_the_installers_enumeration_script(self):
        env = clean_env(self.home, PYTHONPATH=":".join(PACKAGE_PATHS))
        done = subprocess.run([sys.executable, "-c", ENUM_SCRIPT, "workbuddy",
                               str(self.home / ".workbuddy")], env=env, cwd=str(self.home),
                              capture_output=True, text=True, encoding="utf-8", timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertEqual(report["count"], 5)
        self.assertEqual(report["kinds"], {"persona": 2, "memory": 2, "skill": 1})
