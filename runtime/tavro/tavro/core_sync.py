"""Uploads this machine's core memory files (identity files and local skills) to the memory
service. Safe to rerun: the service counts content it already holds as skipped.

    python -m tavro.core_sync [--json] [--dry-run]

The last line of standard output is the result as one JSON object; exit code 0 on success."""
from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import List, Optional

from . import settings as settings_mod
from .client import Client, count
from .importers import ADAPTERS, adapter_for
from .text import redact, utf8_console

BATCH_SIZE = 50
BATCH_TIMEOUT_S = 120
LAYERS = ["identity", "skill"]


def collect(user_home: Path) -> List[dict]:
    items = []
    for agent in ADAPTERS:
        for item in adapter_for(agent, root=user_home).core_items():
            items.append(item.to_api())
    return items


def _tag(items: List[dict], device_id: str) -> None:
    for item in items:
        meta = item.setdefault("metadata", {})
        meta["device_id"] = device_id
        meta["core_sync"] = "1"
        if item.get("kind") == "persona":
            # Identity files stay out of other members' recall.
            meta["visibility_pending"] = "private:013"


def run(s: settings_mod.Settings, user_home: Path, dry_run: bool = False) -> dict:
    items = collect(user_home)
    result = {"ok": True, "items": len(items), "result": {"inserted": 0, "skipped": 0}}
    if not s.key:
        result.update(ok=False, reason="no_key",
                      detail="未找到团队 Key（TAVRO_API_KEY、tavro_team.key 或已接入的 Agent 配置）")
        return result
    if dry_run or not items:
        return result
    _tag(items, s.device_id)
    client = Client(s)
    # One source per device: every rerun addresses the same batch.
    source_id = "core-" + s.device_id
    inserted = skipped = 0
    for start in range(0, len(items), BATCH_SIZE):
        body = {
            "source_id": source_id,
            "source_path": "core_sync",
            "layers": LAYERS,
            "items": items[start:start + BATCH_SIZE],
        }
        answer = client.post("/v1/ingest/batch", body, timeout=BATCH_TIMEOUT_S)
        if not answer.ok or not isinstance(answer.data, dict):
            result["result"] = {"inserted": inserted, "skipped": skipped}
            result.update(ok=False,
                          reason="ingest_failed" if answer.http else "network_error",
                          detail=redact(answer.describe(), s.secrets())[:300])
            return result
        inserted += count(answer.data.get("inserted"))
        skipped += count(answer.data.get("skipped"))
    result["result"] = {"inserted": inserted, "skipped": skipped}
    return result



def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tavro.core_sync")
    parser.add_argument("--json", action="store_true", help="print the result as JSON")
    parser.add_argument("--dry-run", action="store_true", help="count only, send nothing")
    args = parser.parse_args(argv)
    utf8_console()
    secrets: List[str] = []
    try:
        s = settings_mod.resolve()
        secrets = s.secrets()
        result = run(s, Path.home(), dry_run=args.dry_run)
    except Exception as e:  # the caller reads the last line, whatever happened
        result = {"ok": False, "items": 0, "result": {"inserted": 0, "skipped": 0},
                  "reason": "internal_error",
                  "detail": redact(f"{type(e).__name__}: {e}", secrets)[:300]}
    if args.json:
        print(json.dumps(result, ensure_ascii=False), flush=True)
    elif result["ok"]:
        r = result["result"]
        print(f"核心记忆已同步：{result['items']} 条（新增 {r['inserted']} / 跳过 {r['skipped']}）")
    else:
        print(f"核心记忆同步未完成：{result.get('reason')} {result.get('detail', '')}", file=sys.stderr)
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
