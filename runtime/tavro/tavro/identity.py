"""The device identifier, resolved exactly as the installer resolves it, from the same file."""
from __future__ import annotations

import json
import os
import time
import uuid
from datetime import datetime
from pathlib import Path

DEVICE_FILENAME = "device.json"


def _stored(path: Path) -> str:
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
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


def device_id(home: Path, from_env: str = "") -> str:
    """TAVRO_DEVICE_ID, else device.json in the Tavro home, else a new one written there."""
    if from_env.strip():
        return from_env.strip()
    path = home / DEVICE_FILENAME
    found = _stored(path)
    if found:
        return found
    new = "dev-" + uuid.uuid4().hex[:16]
    home.mkdir(parents=True, exist_ok=True)
    if not path.exists():
        # Two servers may start at once: only one may create the file, the other adopts it.
        try:
            fd = os.open(str(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            for _ in range(50):  # the creator may still be writing it
                found = _stored(path)
                if found:
                    return found
                time.sleep(0.01)
            return new
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            f.write(_file_text(new))
        return new
    # An unusable file is replaced whole, never left half-written.
    tmp = path.with_name(f".{DEVICE_FILENAME}.{os.getpid()}.tmp")
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(_file_text(new))
    os.replace(str(tmp), str(path))
    return new
