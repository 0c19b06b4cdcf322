"""MCP over stdio: JSON-RPC 2.0, one message per line on standard output and nothing else.
Logs go to standard error. Tool calls run on worker threads so that a slow service never holds
up pings or other requests."""
from __future__ import annotations

import json
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any, BinaryIO, Optional

from tavro import settings as settings_mod
from tavro.settings import Settings

from . import __version__
from .tools import TOOLS, Tools

# Newest first: a client asking for one of these gets it back, any other gets the newest.
SUPPORTED_PROTOCOL_VERSIONS = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"]

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602

INSTRUCTIONS = (
    "Tavro 组织共享记忆。遇到值得长期记住的偏好、约定、事实时调用 memory_write；"
    "回答前先用 memory_recall 查一下相关记忆。"
)


def log(msg: str) -> None:
    print(f"tavro_mcp: {msg}", file=sys.stderr, flush=True)


class Server:
    def __init__(self, settings: Settings, out: BinaryIO, workers: int = 4):
        self.tools = Tools(settings)
        self.out = out
        self.lock = threading.Lock()
        self.pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="tool")

    # -- output --------------------------------------------------------------------------------
    def send(self, message: Any) -> None:
        data = json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        with self.lock:
            try:
                self.out.write(data + b"\n")
                self.out.flush()
            except (BrokenPipeError, ValueError, OSError):
                pass  # the host went away; nothing left to tell it

    @staticmethod
    def result(msg_id: Any, result: Any) -> dict:
        return {"jsonrpc": "2.0", "id": msg_id, "result": result}

    @staticmethod
    def error(msg_id: Any, code: int, message: str) -> dict:
        return {"jsonrpc": "2.0", "id": msg_id, "error": {"code": code, "message": message}}

    # -- input ---------------------------------------------------------------------------------
    def feed_line(self, line: bytes) -> None:
        line = line.strip()
        if not line:
            return
        try:
            msg = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self.send(self.error(None, PARSE_ERROR, "Parse error"))
            return
        if isinstance(msg, list):
            if not msg:
                self.send(self.error(None, INVALID_REQUEST, "Invalid Request"))
                return
            replies = [r for r in (self.dispatch(m, inline=True) for m in msg) if r is not None]
            if replies:
                self.send(replies)
            return
        reply = self.dispatch(msg)
        if reply is not None:
            self.send(reply)

    def dispatch(self, msg: Any, inline: bool = False) -> Optional[dict]:
        """The reply to send now, or None (a notification, a response, or a tool call that
        answers from its worker)."""
        if not isinstance(msg, dict):
            return self.error(None, INVALID_REQUEST, "Invalid Request")
        has_id = "id" in msg
        msg_id = msg.get("id")
        method = msg.get("method")
        if method is None and ("result" in msg or "error" in msg):
            return None  # a response to a request of ours; we send none
        if not isinstance(method, str) or (has_id and not isinstance(msg_id, (str, int))) \
                or isinstance(msg_id, bool):
            return self.error(msg_id if isinstance(msg_id, (str, int)) else None,
                              INVALID_REQUEST, "Invalid Request")
        if not has_id:
            return None  # notifications (initialized, cancelled, ...) get no reply
        params = msg.get("params", {})
        if params is None:
            params = {}
        if not isinstance(params, dict):
            return self.error(msg_id, INVALID_PARAMS, "params must be an object")

        if method == "initialize":
            return self.result(msg_id, self.initialize(params))
        if method == "ping":
            return self.result(msg_id, {})
        if method == "tools/list":
            return self.result(msg_id, {"tools": TOOLS})
        if method == "tools/call":
            name = params.get("name")
            args = params.get("arguments", {})
            if args is None:
                args = {}
            if not isinstance(name, str) or name not in self.tools.names():
                return self.error(msg_id, INVALID_PARAMS, f"Unknown tool: {name}")
            if not isinstance(args, dict):
                return self.error(msg_id, INVALID_PARAMS, "arguments must be an object")
            if inline:
                return self.result(msg_id, self.run_tool(name, args))
            self.pool.submit(self._tool_worker, msg_id, name, args)
            return None
        return self.error(msg_id, METHOD_NOT_FOUND, f"Method not found: {method}")

    def initialize(self, params: dict) -> dict:
        asked = params.get("protocolVersion")
        version = asked if asked in SUPPORTED_PROTOCOL_VERSIONS else SUPPORTED_PROTOCOL_VERSIONS[0]
        return {
            "protocolVersion": version,
            "capabilities": {"tools": {"listChanged": False}},
            "serverInfo": {"name": "tavro", "version": __version__},
            "instructions": INSTRUCTIONS,
        }

    def run_tool(self, name: str, args: dict) -> dict:
        text, is_error = self.tools.call(name, args)
        return {"content": [{"type": "text", "text": text}], "isError": is_error}

    def _tool_worker(self, msg_id: Any, name: str, args: dict) -> None:
        try:
            self.send(self.result(msg_id, self.run_tool(name, args)))
        except Exception as e:  # never leave a host waiting on an unanswered request
            self.send(self.error(msg_id, -32603, f"Internal error: {type(e).__name__}"))

    def serve(self, stream: BinaryIO) -> None:
        try:
            for line in stream:
                self.feed_line(line)
        except KeyboardInterrupt:
            pass
        finally:
            self.pool.shutdown(wait=True)


def load_settings() -> Settings:
    try:
        return settings_mod.from_environment()
    except OSError as e:
        # An unwritable Tavro home costs the device file, not the server.
        log(f"无法写入设备号文件（{type(e).__name__}），本次设备号记为 unknown")
        return settings_mod.from_environment(dict(os.environ, TAVRO_DEVICE_ID="unknown"))


def main() -> int:
    out = sys.stdout.buffer
    # Anything printed by accident must not corrupt the protocol stream.
    sys.stdout = sys.stderr
    settings = load_settings()
    if not settings.key:
        log("未配置 TAVRO_API_KEY：工具调用会返回错误，直到重新接入")
    Server(settings, out).serve(sys.stdin.buffer)
    return 0
