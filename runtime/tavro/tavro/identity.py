"""The device identifier, resolved exactly as the installer resolves it, from the same file."""
from __future__ import annotations

import json
import os
import uuid
from datetime import datetime
from pathlib import Path
from typing import Optional

DEVICE_FILENAME = "device.json"


def _stored(path: Path) -> Optional[str]:
    """The stored identifier; "" for a file that is there but unusable, None for no file."""
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return None
    except (OSError, ValueError):
        return ""
    if not isinstance(data, dict) or data.get("device_id") is None:
        return ""
    return str(data.get("device_id")).strip()


def _file_text(device: str) -> str:
    record = {
        "device_id": device,
        "created_at": datetime.now().astimezone().strftime("%Y-%m-%dT%H:%M:%S%z"),
    }
    return json.dumps(record, ensure_ascii=False, indent=2) + "\n"


def _create_whole(path: Path, text: str) -> bool:
    """Creates the file with its full content in one step; False when it already exists."""
    tmp = path.with_name(f".{path.name}.{os.getpid()}.{uuid.uuid4().hex[:8]}.tmp")
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    try:
        os.link(str(tmp), str(path))  # never visible half-written, never replaces
        return True
    except FileExistsError:
        return False
    finally:
        os.unlink(str(tmp))


def device_id(home: Path, from_env: str = "") -> str:
    """TAVRO_DEVICE_ID, else device.json in the Tavro home, else a new one written there."""
    if from_env.strip():
        return from_env.strip()
    path = home / DEVICE_FILENAME
    new = "dev-" + uuid.uuid4().hex[:16]
    for _ in range(3):
        found = _stored(path)
        if found:
            return found
        home.mkdir(parents=True, exist_ok=True)
        if found is None:
            # Servers starting together: the first to create the file wins, the others read it.
            if _create_whole(path, _file_text(new)):
                return new
            continue
        # An unusable file is replaced whole.
        tmp = path.with_name(f".{DEVICE_FILENAME}.{os.getpid()}.tmp")
        with open(tmp, "w", encoding="utf-8", newline="\n") as f:
            f.write(_file_text(new))
        os.replace(str(tmp), str(path))
        return _stored(path) or new
    return new
