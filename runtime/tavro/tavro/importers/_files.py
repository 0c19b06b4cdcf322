"""What the adapters share: a table of file patterns read from the agent's directory."""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple

# Larger files are not memories but dumps; they are left out rather than cut.
MAX_FILE_BYTES = 512 * 1024
# The installer's rules block is its own text, not the user's memory.
RULES_BEGIN = "<!-- TAVRO-RULES:BEGIN"
RULES_END = "<!-- TAVRO-RULES:END -->"


@dataclass
class MemoryItem:
    text: str
    kind: str = "memory"
    metadata: Dict[str, object] = field(default_factory=dict)
    core: bool = False  # an identity file or a local skill: what the core sync uploads

    def to_api(self) -> dict:
        return {"text": self.text, "kind": self.kind, "metadata": dict(self.metadata)}


def strip_rules_block(text: str) -> str:
    start = text.find(RULES_BEGIN)
    if start < 0:
        return text
    end = text.find(RULES_END, start)
    if end < 0:
        return text
    head, tail = text[:start].rstrip("\n"), text[end + len(RULES_END):].lstrip("\n")
    return head + ("\n\n" if head and tail else "") + tail


def read_memory_file(path: Path) -> Optional[str]:
    try:
        if not path.is_file() or path.stat().st_size > MAX_FILE_BYTES:
            return None
        raw = path.read_bytes()
    except OSError:
        return None
    text = raw.decode("utf-8", errors="replace").lstrip("\ufeff")
    text = strip_rules_block(text.replace("\r\n", "\n")).strip()
    return text or None


# (glob pattern below the agent directory, kind, core)
Pattern = Tuple[str, str, bool]


class FileAdapter:
    agent = ""
    dirname = ""  # the agent's directory under a home, e.g. ".claude"
    patterns: List[Pattern] = []

    def __init__(self, root=None):
        base = Path(root).expanduser() if root else Path.home()
        # Given a home that holds the agent's directory, use that directory.
        nested = base / self.dirname
        self.root = nested if self.dirname and nested.is_dir() else base

    def enumerate(self) -> Iterator[MemoryItem]:
        if not self.root.is_dir():
            return
        seen = set()
        for pattern, kind, core in self.patterns:
            for path in sorted(self.root.glob(pattern)):
                if path in seen:
                    continue
                seen.add(path)
                text = read_memory_file(path)
                if text is None:
                    continue
                rel = path.relative_to(self.root).as_posix()
                meta = {"agent": self.agent, "path": rel, "title": _title(text, path)}
                yield MemoryItem(text=text, kind=kind, metadata=meta, core=core)

    def core_items(self) -> List[MemoryItem]:
        return [i for i in self.enumerate() if i.core]


def _title(text: str, path: Path) -> str:
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("#"):
            return line.lstrip("#").strip()[:80] or path.name
        if line:
            break
    if path.name.upper() == "SKILL.MD":
        return path.parent.name
    return path.name
