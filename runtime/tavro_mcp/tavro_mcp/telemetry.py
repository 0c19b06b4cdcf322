"""One JSON row per memory tool call in events.jsonl of the Tavro home; the installer's value
report reads them. Texts are kept as fingerprints and, unless switched off, short snippets."""
from __future__ import annotations

import json
import os
import sys
from datetime import datetime
from typing import Iterable, List

from tavro.settings import Settings
from tavro.text import preview, text_fp

EVENTS_FILENAME = "events.jsonl"

try:
    import fcntl
except ImportError:  # Windows: appends are still single writes
    fcntl = None


def now_stamp() -> str:
    return datetime.now().astimezone().strftime("%Y-%m-%dT%H:%M:%S%z")


class Telemetry:
    def __init__(self, settings: Settings):
        self.s = settings
        self.path = settings.home / EVENTS_FILENAME

    def fingerprints(self, texts: Iterable[str]) -> List[str]:
        return [text_fp(t) for t in texts]

    def previews(self, texts: Iterable[str]) -> List[str]:
        return [preview(t) for t in texts]

    def row(self, call: str, ok: bool, latency_ms: int) -> dict:
        return {
            "ts": now_stamp(),
            "call": call,
            "device_id": self.s.device_id,
            "agent_id": self.s.agent_id,
            "ok": ok,
            "latency_ms": latency_ms,
        }

    def write(self, row: dict) -> None:
        if not self.s.previews:
            row.pop("written_previews", None)
            row.pop("retrieved_previews", None)
        line = (json.dumps(row, ensure_ascii=False) + "\n").encode("utf-8")
        try:
            append_line(str(self.path), line)
        except OSError as e:
            # Telemetry must never cost the agent its answer.
            print(f"tavro_mcp: 事件记录写入失败：{type(e).__name__}", file=sys.stderr)


def append_line(path: str, data: bytes) -> None:
    """Appends in one write on an O_APPEND descriptor, under an exclusive lock where the system
    has one, so rows of servers writing at the same moment never interleave."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | getattr(os, "O_BINARY", 0), 0o600)
    try:
        if fcntl is not None:
            fcntl.flock(fd, fcntl.LOCK_EX)
        view = memoryview(data)
        while view:
            n = os.write(fd, view)
            view = view[n:]
    finally:
        os.close(fd)  # also releases the lock
