"""Readers of the agents' local memory files: one adapter per agent host.

An adapter is built with `root` (the agent's own directory, or a home directory that holds it)
and yields items whose `to_api()` is the JSON object the memory service ingests."""
from __future__ import annotations

import importlib
from typing import Dict, Tuple

ADAPTERS: Dict[str, Tuple[str, str]] = {
    "workbuddy": ("tavro.importers.workbuddy", "WorkBuddyAdapter"),
    "codex": ("tavro.importers.codex", "CodexAdapter"),
    "claude": ("tavro.importers.claude", "ClaudeAdapter"),
    "cursor": ("tavro.importers.cursor", "CursorAdapter"),
}


def adapter_for(agent: str, root=None):
    module, cls = ADAPTERS[agent]
    return getattr(importlib.import_module(module), cls)(root=root)
