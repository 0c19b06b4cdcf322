import hashlib
import io
import json
import subprocess
import sys
import unittest

from _support import KEY, PACKAGE_PATHS, StandIn, TempHome, clean_env

from tavro.settings import Settings
from tavro_mcp.server import SUPPORTED_PROTOCOL_VERSIONS, Server
from tavro_mcp.tools import EMPTY_DEFAULT_NOTE, NO_KEY

DEVICE = "dev-00000000000000aa"
INSTANCE = DEVICE + ":inst-secret-value"


def fp12(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:12]


class Exchange(TempHome):
    """Feeds lines to an in-process server and collects what it wrote."""

    base_url = "http://127.0.0.1:9"

    def settings(self, **over):
        s = Settings(key=KEY, key_source="env:TAVRO_API_KEY", device_id=DEVICE, agent_id="codex",
                     subject="alice", instance=INSTANCE, base_url=self.base_url,
                     home=self.tavro_home, previews=True)
        for k, v in over.items():
            setattr(s, k, v)
        return s

    def exchange(self, *messages, **over):
        lines = [m if isinstance(m, (str, bytes)) else json.dumps(m) for m in messages]
        stdin = io.BytesIO(b"".join((l.encode() if isinstance(l, str) else l) + b"\n"
                                    for l in lines))
        out = io.BytesIO()
        Server(self.settings(**over), out).serve(stdin)
        self.raw_out = out.getvalue()
        replies = [json.loads(l) for l in self.raw_out.decode("utf-8").splitlines()]
        return sorted(replies, key=lambda r: str(r.get("id")) if isinstance(r, dict) else "")

    def tool(self, name, args=None, **over):
        (reply,) = self.exchange({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                  "params": {"name": name, "arguments": args or {}}}, **over)
        result = reply["result"]
        self.assertEqual(result["content"][0]["type"], "text")
        return result["content"][0]["text"], result["isError"]


def req(i, method, params=None):
    m = {"jsonrpc": "2.0", "id": i, "method": method}
    if params is not None:
        m["params"] = params
    return m


class Protocol(Exchange):
    def test_version_negotiation(self):
        for asked, expected in [("2025-06-18", "2025-06-18"), ("2024-11-05", "2024-11-05"),
                                ("2025-03-26", "2025-03-26"),
                                ("2099-01-01", SUPPORTED_PROTOCOL_VERSIONS[0]),
                                (None, SUPPORTED_PROTOCOL_VERSIONS[0])]:
            with self.subTest(asked=asked):
                (r,) = self.exchange(req(0, "initialize", {"protocolVersion": asked,
                                                           "capabilities": {},
                                                           "clientInfo": {"name": "t"}}))
                self.assertEqual(r["id"], 0)
                self.assertEqual(r["result"]["protocolVersion"], expected)
                self.assertIn("tools", r["result"]["capabilities"])
                self.assertEqual(r["result"]["serverInfo"]["version"], "0.3.7")

    def test_replies_errors_and_silence(self):
        replies = self.exchange(
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "method": "notifications/unknown"},
            req("p", "ping"),
            req(7, "resources/list"),
            req(8, "tools/call", {"name": "shell", "arguments": {}}),
            req(9, "tools/call", {"name": "memory_health", "arguments": []}),
            req(10, "tools/list", ["not", "an", "object"]),
            {"jsonrpc": "2.0", "id": 11},
            {"jsonrpc": "2.0", "id": 12, "result": {}},  # a response: no reply
            "this is not json",
            b"\xff\xfe",
            "",
        )
        by_id = {r.get("id"): r for r in replies}
        self.assertEqual(by_id["p"]["result"], {})
        self.assertEqual(by_id[7]["error"]["code"], -32601)
        self.assertEqual(by_id[8]["error"]["code"], -32602)
        self.assertEqual(by_id[9]["error"]["code"], -32602)
        self.assertEqual(by_id[10]["error"]["code"], -32602)
        self.assertEqual(by_id[11]["error"]["code"], -32600)
        parse_errors = [r for r in replies if r["id"] is None]
        self.assertEqual([r["error"]["code"] for r in parse_errors], [-32700, -32700])
        self.assertEqual(len(replies), 8)

    def test_tools_list(self):
        (r,) = self.exchange(req(1, "tools/list"))
        tools = r["result"]["tools"]
        self.assertEqual([t["name"] for t in tools],
                         ["memory_write", "memory_recall", "memory_import", "memory_health"])
        for t in tools:
            self.assertEqual(t["inputSchema"]["type"], "object")
            self.assertTrue(t["description"])

    def test_batch_gets_one_array_reply(self):
        self.exchange([req(1, "ping"), {"jsonrpc": "2.0", "method": "notifications/x"},
                       req(2, "nope")])
        (line,) = self.raw_out.decode().splitlines()
        batch = json.loads(line)
        self.assertEqual([r["id"] for r in batch], [1, 2])
        self.assertEqual(batch[1]["error"]["code"], -32601)


class StdioProcess(TempHome):
    def test_standard_output_carries_only_protocol_lines(self):
        env = clean_env(self.home, TAVRO_HOME=self.tavro_home, TAVRO_BASE_URL="http://127.0.0.1:9")
        stdin = "\n".join(json.dumps(m) for m in [
            req(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "t", "version": "1"}}),
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            req(1, "tools/call", {"name": "memory_write", "arguments": {"text": "x"}}),
        ]) + "\n"
        done = subprocess.run([sys.executable, "-m", "tavro_mcp"], input=stdin,
                              env=dict(env, PYTHONPATH=":".join(PACKAGE_PATHS)),
                              cwd=str(self.home), capture_output=True, text=True,
                              encoding="utf-8", timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual([json.loads(l)["id"] for l in lines], [0, 1])
        self.assertEqual(json.loads(lines[1])["result"]["content"][0]["text"], NO_KEY)
        self.assertIn("TAVRO_API_KEY", done.stderr)


class ToolsAgainstService(Exchange):
    @classmethod
    def setUpClass(cls):
        cls.service = StandIn()
        cls.base_url = cls.service.url

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def test_write_then_recall_links_fingerprints(self):
        memory = "团队约定：所有 Python 项目用 uv 管理依赖，" + "细节" * 50
        text, err = self.tool("memory_write", {"text": memory, "mtype": "identity",
                                               "tier": "resident"})
        self.assertFalse(err, text)
        text, err = self.tool("memory_recall", {"prompt": "Python 项目用什么管理依赖",
                                                "cross_env": True})
        self.assertFalse(err, text)
        self.assertIn(memory, text)

        write, recall = self.events()
        self.assertEqual(write["call"], "memory_write")
        self.assertEqual(write["written"], [fp12(memory)])
        self.assertEqual(write["written_previews"], [memory[:80]])
        self.assertEqual(recall["call"], "memory_recall")
        self.assertEqual(recall["retrieved"][0], fp12(memory))
        self.assertEqual(recall["retrieved_previews"][0], memory[:80])
        self.assertEqual(recall["prompt_hash"], fp12("Python 项目用什么管理依赖"))
        self.assertIs(recall["hit"], True)
        self.assertNotIn("note", recall)
        for row in (write, recall):
            self.assertEqual((row["device_id"], row["agent_id"]), (DEVICE, "codex"))
            self.assertRegex(row["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}$")
            self.assertIsInstance(row["latency_ms"], int)
        # The service attributes the write to this instance without keeping its secret.
        held = [r for r in self.service_memories() if r.startswith("团队约定")]
        self.assertEqual(len(held), 1)

    def service_memories(self):
        from tavro.client import Client
        s = self.settings(base_url=self.base_url)
        a = Client(s).post("/v1/recall", {"prompt": "团队约定", "cross_env": True, "limit": 50})
        return a.data["retrieved"]

    def test_environment_default_is_flagged_when_recall_comes_back_empty(self):
        self.tool("memory_write", {"text": "生产闸门跑 make gate-prod", "environment": "prod"})
        text, err = self.tool("memory_recall", {"prompt": "生产闸门怎么跑"})
        self.assertFalse(err)
        self.assertIn("cross_env", text)
        found, _ = self.tool("memory_recall", {"prompt": "生产闸门怎么跑", "environment": "prod"})
        self.assertIn("make gate-prod", found)
        rows = self.events()
        self.assertEqual(rows[1]["note"], EMPTY_DEFAULT_NOTE)
        self.assertEqual((rows[1]["retrieved"], rows[1]["hit"]), ([], False))
        self.assertNotIn("note", rows[2])

    def test_previews_switched_off(self):
        self.tool("memory_write", {"text": "不留片段的记忆"}, previews=False)
        self.tool("memory_recall", {"prompt": "不留片段"}, previews=False)
        for row in self.events():
            self.assertNotIn("written_previews", row)
            self.assertNotIn("retrieved_previews", row)
        self.assertEqual(self.events()[0]["written"], [fp12("不留片段的记忆")])

    def test_import_counts_new_items_and_skips_held_ones(self):
        items = [{"text": f"导入条目 {i}", "kind": "memory"} for i in range(60)]
        text, err = self.tool("memory_import", {"items": items})
        self.assertFalse(err, text)
        self.assertIn("新增 60 条", text)
        text, err = self.tool("memory_import", {"items": items[:3] + ["导入条目 新"]})
        self.assertIn("新增 1 条 · 跳过 3 条", text)
        self.assertEqual([r["imported"] for r in self.events()], [60, 1])

    def test_health_reports_fingerprint_device_agent_and_service(self):
        text, err = self.tool("memory_health")
        self.assertFalse(err)
        report = json.loads(text)
        self.assertEqual(report["key_fingerprint"], hashlib.sha256(KEY.encode()).hexdigest()[:8])
        self.assertEqual((report["device_id"], report["agent_id"]), (DEVICE, "codex"))
        self.assertTrue(report["service"]["answers"])
        self.assertEqual((report["key_http"], report["key_accepted"]), (200, True))
        down = json.loads(self.tool("memory_health", base_url="http://127.0.0.1:9")[0])
        self.assertFalse(down["service"]["answers"])
        self.assertIsNone(down["key_accepted"])
        self.assertEqual(self.events()[0]["call"], "memory_health")

    def test_failures_are_tool_errors_without_the_key(self):
        cases = [
            ("memory_write", {}, {}, "缺少参数 text"),
            ("memory_write", {"text": "  "}, {}, "不能为空"),
            ("memory_write", {"text": 5}, {}, "必须是文本"),
            ("memory_recall", {"prompt": "x", "limit": 0}, {}, "limit"),
            ("memory_recall", {"prompt": "x", "cross_env": "yes"}, {}, "cross_env"),
            ("memory_import", {"items": []}, {}, "非空列表"),
            ("memory_import", {"items": [{"text": ""}]}, {}, "第 1 条"),
            ("memory_import", {"agent": "vim"}, {}, "未知 Agent"),
            ("memory_write", {"text": "x"}, {"key": ""}, NO_KEY),
            ("memory_write", {"text": "x"}, {"key": KEY + "-wrong"}, "HTTP 401"),
            ("memory_recall", {"prompt": "x"}, {"base_url": "http://127.0.0.1:9"}, "连不上记忆服务"),
            ("memory_write", {"text": "x"}, {"instance": "dev-pending:" + KEY}, "HTTP 403"),
        ]
        for name, args, over, expected in cases:
            with self.subTest(name=name, args=args, over=list(over)):
                text, err = self.tool(name, args, **over)
                self.assertTrue(err)
                self.assertIn(expected, text)
                self.assertNotIn(KEY, self.raw_out.decode())
        events = (self.tavro_home / "events.jsonl").read_text(encoding="utf-8")
        self.assertEqual(len(events.splitlines()), len(cases))
        self.assertNotIn(KEY, events)
        self.assertTrue(all(not r["ok"] for r in self.events()))


if __name__ == "__main__":
    unittest.main()
