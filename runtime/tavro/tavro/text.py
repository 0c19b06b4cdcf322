"""Fingerprints and snippets: how texts and keys are identified without being shown."""
from __future__ import annotations

import hashlib
import sys
from typing import Iterable

PREVIEW_CHARS = 80


def text_fp(text: str) -> str:
    """First 12 hex digits of SHA-256 of the UTF-8 text: links a recall to its write."""
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:12]


def key_fp(key: str) -> str:
    """First 8 hex digits of SHA-256: how a key is shown. Empty for no key."""
    return hashlib.sha256(key.encode("utf-8")).hexdigest()[:8] if key else ""


def preview(text: str) -> str:
    return text[:PREVIEW_CHARS]


def redact(text: str, secrets: Iterable[str]) -> str:
    """Replaces every secret by its fingerprint, so an echoed value never leaks."""
    for s in secrets:
        if s:
            text = text.replace(s, "<" + key_fp(s) + ">")
    return text


def utf8_console() -> None:
    """Our output is read as UTF-8 whatever the console's code page is."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(encoding="utf-8", errors="replace")
        except (AttributeError, ValueError):
            pass
