"""Where the runtime gets its configuration.

Agent hosts start the MCP server with the TAVRO_* keys of their configuration entry; that
environment is the server's whole configuration. The core sync and the updater also run from a
scheduled task, where no such environment exists, so they may fall back to what the installer
left on the machine (the remembered key, the wired configurations, the identity files).
"""
from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

from . import identity

# The same built-in address the installer uses; TAVRO_BASE_URL replaces it.
DEFAULT_BASE_URL = "https://api.tavro.example"
KEY_FILENAME = "tavro_team.key"
INSTANCE_FILENAME = "instance.json"


def _env(name: str, environ: Optional[Dict[str, str]] = None) -> str:
    return (os.environ if environ is None else environ).get(name, "").strip()


def base_url(environ: Optional[Dict[str, str]] = None) -> str:
    return (_env("TAVRO_BASE_URL", environ) or DEFAULT_BASE_URL).rstrip("/")


def tavro_home(environ: Optional[Dict[str, str]] = None) -> Path:
    explicit = (os.environ if environ is None else environ).get("TAVRO_HOME", "")
    if explicit:
        return Path(explicit)
    return Path.home() / ".tavro"


@dataclass
class Settings:
    key: str = ""
    key_source: str = ""
    device_id: str = ""
    agent_id: str = ""
    subject: str = ""
    instance: str = ""  # "<local instance id>:<secret>"
    base_url: str = DEFAULT_BASE_URL
    home: Path = field(default_factory=Path)
    previews: bool = True

    def secrets(self) -> List[str]:
        """Values that must never appear in any output."""
        out = [self.key] if self.key else []
        if ":" in self.instance:
            secret = self.instance.split(":", 1)[1]
            if secret:
                out.append(secret)
        return out


def from_environment(environ: Optional[Dict[str, str]] = None) -> Settings:
    """The MCP server's configuration: the environment only (plus the device file)."""
    home = tavro_home(environ)
    key = _env("TAVRO_API_KEY", environ)
    return Settings(
        key=key,
        key_source="env:TAVRO_API_KEY" if key else "",
        device_id=identity.device_id(home, _env("TAVRO_DEVICE_ID", environ)),
        agent_id=_env("TAVRO_AGENT_ID", environ),
        subject=_env("TAVRO_SUBJECT", environ),
        instance=_env("TAVRO_INSTANCE", environ),
        base_url=base_url(environ),
        home=home,
        previews=(os.environ if environ is None else environ).get("TAVRO_TELEMETRY_PREVIEW")
        != "0",
    )


def resolve(environ: Optional[Dict[str, str]] = None, user_home: Optional[Path] = None) -> Settings:
    """The environment first; what is missing comes from the files the installer wrote."""
    s = from_environment(environ)
    user_home = user_home or Path.home()
    if not s.key:
        k = read_one_line(s.home / KEY_FILENAME)
        if k:
            s.key, s.key_source = k, "file:" + str(s.home / KEY_FILENAME)
    for source, env in wired_environments(user_home):
        if not s.key and env.get("TAVRO_API_KEY", "").strip():
            s.key, s.key_source = env["TAVRO_API_KEY"].strip(), "config:" + source
        if not s.subject:
            s.subject = env.get("TAVRO_SUBJECT", "").strip()
        if not s.instance:
            s.instance = env.get("TAVRO_INSTANCE", "").strip()
    if not s.instance:
        s.instance = _instance_from_file(s.home / INSTANCE_FILENAME)
    return s


def read_one_line(path: Path) -> str:
    """First line that is neither blank nor a comment, trimmed; "" when there is none."""
    try:
        text = path.read_bytes().decode("utf-8")
    except (OSError, UnicodeDecodeError):
        return ""
    for line in text.lstrip("\ufeff").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            return line
    return ""


def _instance_from_file(path: Path) -> str:
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return ""
    if not isinstance(data, dict):
        return ""
    local = str(data.get("local_instance_id") or "").strip()
    secret = str(data.get("secret") or "").strip()
    return f"{local}:{secret}" if local and secret else ""


def wired_environments(user_home: Path) -> List[tuple]:
    """The TAVRO_* environments of the agent configurations the installer wrote."""
    found = []
    env = _json_entry_env(user_home / ".workbuddy" / "mcp.json")
    if env:
        found.append(("workbuddy", env))
    env = _toml_entry_env(user_home / ".codex" / "config.toml")
    if env:
        found.append(("codex", env))
    return found


def _json_entry_env(path: Path) -> Dict[str, str]:
    try:
        data = json.loads(path.read_text(encoding="utf-8") or "{}")
        env = data["mcpServers"]["tavro"]["env"]
    except (OSError, ValueError, KeyError, TypeError):
        return {}
    if not isinstance(env, dict):
        return {}
    return {k: str(v) for k, v in env.items() if isinstance(v, (str, int)) and not isinstance(v, bool)}


_TOML_PAIR = re.compile(r'^([A-Za-z0-9_]+)\s*=\s*"((?:[^"\\]|\\.)*)"\s*(?:#.*)?$')


def _toml_entry_env(path: Path) -> Dict[str, str]:
    try:
        lines = path.read_text(encoding="utf-8", errors="replace").split("\n")
    except OSError:
        return {}
    env: Dict[str, str] = {}
    in_env = False
    for raw in lines:
        line = raw.strip()
        if line.startswith("["):
            in_env = line == "[mcp_servers.tavro.env]"
            continue
        if not in_env:
            continue
        m = _TOML_PAIR.match(line)
        if m:
            env[m.group(1)] = _toml_unescape(m.group(2))
    return env


def _toml_unescape(s: str) -> str:
    return re.sub(r'\\(["\\])', r"\1", s)
