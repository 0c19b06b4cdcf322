"""The memory_* tools: what each sends to the memory service and what it records."""
from __future__ import annotations

import json
import time
import uuid
from typing import Any, Callable, Dict, List, Tuple

from tavro import __version__ as TAVRO_VERSION
from tavro.client import Answer, Client, count
from tavro.importers import ADAPTERS, adapter_for
from tavro.settings import Settings
from tavro.text import key_fp, redact

from .telemetry import Telemetry

INGEST_TIMEOUT_S = 30
RECALL_TIMEOUT_S = 30
BATCH_TIMEOUT_S = 120
HEALTH_TIMEOUT_S = 5
BATCH_SIZE = 50
MAX_IMPORT_ITEMS = 2000
DEFAULT_ENVIRONMENT = "global"  # what the service assumes when a call names none
EMPTY_DEFAULT_NOTE = "empty_recall_environment_default"

NO_KEY = "未配置团队 Key（TAVRO_API_KEY）：请重新运行 Tavro 安装器接入本 Agent，然后重启宿主。"


class ToolError(Exception):
    """A failure the agent should see as the tool's answer."""


TOOLS: List[Dict[str, Any]] = [
    {
        "name": "memory_write",
        "description": "把一条值得长期记住的信息写入组织共享记忆（偏好、约定、事实、决定）。"
        "写入带 environment 时，召回也要给同一个 environment 或 cross_env=true。",
        "inputSchema": {
            "type": "object",
            "properties": {
                "text": {"type": "string", "description": "要记住的内容，一条一事"},
                "mtype": {"type": "string", "description": "记忆类型，默认 note",
                          "default": "note"},
                "tier": {"type": "string", "description": "层级：fact / resident 等，默认 fact",
                         "default": "fact"},
                "environment": {"type": "string",
                                "description": "环境标签（如 dev）；不填即服务端默认 global"},
            },
            "required": ["text"],
        },
    },
    {
        "name": "memory_recall",
        "description": "按问题召回组织共享记忆，返回最相关的若干条原文。"
        "不填 environment 只查默认的 global；要跨环境查请设 cross_env=true。",
        "inputSchema": {
            "type": "object",
            "properties": {
                "prompt": {"type": "string", "description": "要回答的问题或检索语句"},
                "environment": {"type": "string", "description": "只查这个环境；默认 global"},
                "cross_env": {"type": "boolean", "description": "跨所有环境查找",
                              "default": False},
                "limit": {"type": "integer", "minimum": 1, "maximum": 50, "default": 5},
            },
            "required": ["prompt"],
        },
    },
    {
        "name": "memory_import",
        "description": "批量导入记忆：给出 items 列表，或给 agent 名称导入本机该 Agent 的记忆文件。"
        "重复导入同样的内容会被跳过。",
        "inputSchema": {
            "type": "object",
            "properties": {
                "items": {
                    "type": "array",
                    "items": {
                        "type": "object",
                        "properties": {
                            "text": {"type": "string"},
                            "kind": {"type": "string"},
                            "metadata": {"type": "object"},
                        },
                        "required": ["text"],
                    },
                },
                "agent": {"type": "string", "enum": list(ADAPTERS)},
                "source_path": {"type": "string"},
            },
        },
    },
    {
        "name": "memory_health",
        "description": "自检：本机加载的 Key 指纹、设备号、Agent 标识，以及记忆服务是否应答。",
        "inputSchema": {"type": "object", "properties": {}},
    },
]


def _ms(start: float) -> int:
    return int(round((time.monotonic() - start) * 1000))


def _text_arg(args: dict, name: str, required: bool = False, default: str = "") -> str:
    v = args.get(name)
    if v is None:
        if required:
            raise ToolError(f"缺少参数 {name}")
        return default
    if not isinstance(v, str):
        raise ToolError(f"参数 {name} 必须是文本")
    if required and not v.strip():
        raise ToolError(f"参数 {name} 不能为空")
    return v


class Tools:
    def __init__(self, settings: Settings):
        self.s = settings
        self.client = Client(settings)
        self.telemetry = Telemetry(settings)
        self.handlers: Dict[str, Callable[[dict], str]] = {
            "memory_write": self.write,
            "memory_recall": self.recall,
            "memory_import": self.import_,
            "memory_health": self.health,
        }

    def names(self) -> List[str]:
        return list(self.handlers)

    def call(self, name: str, args: dict) -> Tuple[str, bool]:
        """The tool's text and whether it is an error. Never raises for the tool's own failures."""
        try:
            text, is_error = self.handlers[name](args), False
        except ToolError as e:
            text, is_error = str(e), True
        except Exception as e:  # a fault of ours still answers the host
            text, is_error = f"内部错误：{type(e).__name__}", True
        return redact(text, self.s.secrets()), is_error

    def _fail(self, what: str, answer: Answer) -> ToolError:
        return ToolError(f"{what}失败：{answer.describe()}")

    def _need_key(self) -> None:
        if not self.s.key:
            raise ToolError(NO_KEY)

    # -- memory_write ------------------------------------------------------------------------
    def write(self, args: dict) -> str:
        start = time.monotonic()
        row = self.telemetry.row("memory_write", False, 0)
        try:
            text = _text_arg(args, "text", required=True)
            env = _text_arg(args, "environment")
            body = {
                "text": text,
                "mtype": _text_arg(args, "mtype", default="note") or "note",
                "tier": _text_arg(args, "tier", default="fact") or "fact",
            }
            if env:
                body["environment"] = env
            body["metadata"] = {"device_id": self.s.device_id, "agent": self.s.agent_id or "mcp"}
            row["environment"] = env or DEFAULT_ENVIRONMENT
            self._need_key()
            answer = self.client.post("/v1/ingest", body, timeout=INGEST_TIMEOUT_S)
            if not answer.ok:
                raise self._fail("写入", answer)
            data = answer.data if isinstance(answer.data, dict) else {}
            mem_id = str(data.get("id") or "")
            row.update(
                ok=True,
                written=self.telemetry.fingerprints([text]),
                n_written=1,
                written_ids=[mem_id] if mem_id else [],
                hit=True,
                written_previews=self.telemetry.previews([text]),
            )
            dup = "（已有相同内容，未重复写入）" if data.get("inserted") is False else ""
            return f"已记住{dup}：id {mem_id or '?'} · 环境 {data.get('environment') or row['environment']}"
        finally:
            row["latency_ms"] = _ms(start)
            self.telemetry.write(row)

    # -- memory_recall -----------------------------------------------------------------------
    def recall(self, args: dict) -> str:
        start = time.monotonic()
        row = self.telemetry.row("memory_recall", False, 0)
        try:
            prompt = _text_arg(args, "prompt", required=True)
            row["prompt_hash"] = self.telemetry.fingerprints([prompt])[0]
            env = _text_arg(args, "environment")
            cross = args.get("cross_env", False)
            if not isinstance(cross, bool):
                raise ToolError("参数 cross_env 必须是 true 或 false")
            limit = args.get("limit", 5)
            if isinstance(limit, bool) or not isinstance(limit, (int, float)) or not 1 <= limit <= 50:
                raise ToolError("参数 limit 必须是 1 到 50 之间的整数")
            body = {"prompt": prompt, "mode": "hybrid", "limit": int(limit)}
            if env:
                body["environment"] = env
            body["cross_env"] = cross
            row["environment"] = env or DEFAULT_ENVIRONMENT
            row["retrieved"], row["hit"] = [], False
            self._need_key()
            answer = self.client.post("/v1/recall", body, timeout=RECALL_TIMEOUT_S)
            if not answer.ok:
                raise self._fail("召回", answer)
            texts = _retrieved_texts(answer.data)
            row.update(
                ok=True,
                retrieved=self.telemetry.fingerprints(texts),
                n_retrieved=len(texts),
                hit=bool(texts),
            )
            defaulted = not texts and not env and not cross
            if defaulted:
                row["note"] = EMPTY_DEFAULT_NOTE
            row["retrieved_previews"] = self.telemetry.previews(texts)
            if not texts:
                hint = ("\n（未指定 environment，只查了默认的 global；带环境标签写入的记忆"
                        "需要同一 environment 或 cross_env=true 才能召回。）") if defaulted else ""
                return "没有找到相关记忆。" + hint
            lines = [f"召回 {len(texts)} 条记忆："]
            lines += [f"{i}. {t}" for i, t in enumerate(texts, 1)]
            return "\n".join(lines)
        finally:
            row["latency_ms"] = _ms(start)
            self.telemetry.write(row)

    # -- memory_import -----------------------------------------------------------------------
    def import_(self, args: dict) -> str:
        start = time.monotonic()
        row = self.telemetry.row("memory_import", False, 0)
        row["imported"] = 0
        try:
            items = self._import_items(args)
            self._need_key()
            source_id = "mcp-" + uuid.uuid4().hex[:12]
            inserted = skipped = failed = 0
            for i in range(0, len(items), BATCH_SIZE):
                body = {
                    "source_id": source_id,
                    "source_path": _text_arg(args, "source_path"),
                    "layers": ["identity", "skill"],
                    "items": items[i:i + BATCH_SIZE],
                }
                answer = self.client.post("/v1/ingest/batch", body, timeout=BATCH_TIMEOUT_S)
                if not answer.ok or not isinstance(answer.data, dict):
                    if i == 0 and len(items) <= BATCH_SIZE:
                        raise self._fail("导入", answer)
                    failed += 1
                    continue
                inserted += count(answer.data.get("inserted"))
                skipped += count(answer.data.get("skipped"))
            row.update(ok=failed == 0, imported=inserted, source_id=source_id)
            text = f"已导入：新增 {inserted} 条 · 跳过 {skipped} 条（已有） · 批次号 {source_id}"
            if failed:
                text += f" · 失败批 {failed}"
            return text
        finally:
            row["latency_ms"] = _ms(start)
            self.telemetry.write(row)

    def _import_items(self, args: dict) -> List[dict]:
        agent = _text_arg(args, "agent")
        raw = args.get("items")
        if agent and raw is not None:
            raise ToolError("items 与 agent 只能给一个")
        if agent:
            if agent not in ADAPTERS:
                raise ToolError(f"未知 Agent：{agent}（可选 {'、'.join(ADAPTERS)}）")
            items = [i.to_api() for i in adapter_for(agent).enumerate()]
        else:
            if not isinstance(raw, list) or not raw:
                raise ToolError("参数 items 必须是非空列表（或改给 agent）")
            items = []
            for n, it in enumerate(raw, 1):
                if isinstance(it, str):
                    it = {"text": it}
                if not isinstance(it, dict) or not isinstance(it.get("text"), str) \
                        or not it["text"].strip():
                    raise ToolError(f"第 {n} 条缺少非空 text")
                if "metadata" in it and not isinstance(it["metadata"], dict):
                    raise ToolError(f"第 {n} 条的 metadata 必须是对象")
                items.append(dict(it))
        if not items:
            raise ToolError("没有可导入的条目")
        if len(items) > MAX_IMPORT_ITEMS:
            raise ToolError(f"一次最多导入 {MAX_IMPORT_ITEMS} 条，本次 {len(items)} 条")
        for it in items:
            meta = it.setdefault("metadata", {})
            meta["device_id"] = self.s.device_id
            meta["agent"] = self.s.agent_id or meta.get("agent") or "mcp"
            if it.get("kind") == "persona":
                meta["visibility_pending"] = "private:013"
        return items

    # -- memory_health -----------------------------------------------------------------------
    def health(self, args: dict) -> str:
        start = time.monotonic()
        answer = self.client.get("/health", timeout=HEALTH_TIMEOUT_S, with_key=False)
        latency = _ms(start)
        # /health takes no key; one keyed read tells whether the service accepts ours
        # ("connected" is not "configured").
        key_http = 0
        if self.s.key and answer.ok:
            key_http = self.client.get("/v1/member/status", timeout=HEALTH_TIMEOUT_S).http
        row = self.telemetry.row("memory_health", answer.ok, latency)
        self.telemetry.write(row)
        report = {
            "ok": answer.ok and bool(self.s.key),
            "version": TAVRO_VERSION,
            "key_loaded": bool(self.s.key),
            "key_fingerprint": key_fp(self.s.key),
            "device_id": self.s.device_id,
            "agent_id": self.s.agent_id,
            "subject": self.s.subject,
            "instance_configured": bool(self.s.instance),
            "key_http": key_http,
            "key_accepted": None if not key_http else key_http != 401,
            "base_url": self.s.base_url,
            "service": {
                "answers": answer.ok,
                "http": answer.http,
                "latency_ms": latency,
                "status": (answer.data or {}).get("status", "") if answer.ok
                and isinstance(answer.data, dict) else answer.reason,
            },
        }
        return json.dumps(report, ensure_ascii=False, indent=2)


def _retrieved_texts(data: Any) -> List[str]:
    items = data.get("retrieved") if isinstance(data, dict) else None
    out = []
    for it in items if isinstance(items, list) else []:
        if isinstance(it, str):
            out.append(it)
        elif isinstance(it, dict) and isinstance(it.get("text"), str):
            out.append(it["text"])
    return out
