#!/usr/bin/env python3
"""Tavro updater, run by the scheduled tasks with the interpreter that holds the runtime packages.

    python tavro_update.py                 upgrade the runtime packages, then resync core memory
    python tavro_update.py --actions-only  carry out the commands queued for this machine

Queued commands are names looked up in a fixed table of safe operations; text received from the
service is never run, passed to a shell or used as an argument."""
import argparse
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

REQUIREMENTS = ["tavro-mcp>=0.3.0", "tavro>=0.3.0"]
PIP_TIMEOUT_S = 1800
SYNC_TIMEOUT_S = 300
FETCH_TIMEOUT_S = 30
ACTIONS_PATH = "/v1/instance/actions"
ACTION_ID_RE = re.compile(r"^[A-Za-z0-9_.-]{1,64}$")
LOCK_NAME = "tavro_update.lock"
LOCK_STALE_S = 3 * 3600


def tavro_home() -> Path:
    # Resolved here as well as in the packages: an upgrade must work while they are broken.
    explicit = os.environ.get("TAVRO_HOME", "")
    return Path(explicit) if explicit else Path.home() / ".tavro"


def say(line: str) -> None:
    print(line, flush=True)


def run_python(args, timeout):
    """A child of this interpreter, in the Tavro home (never a download folder), no input."""
    home = tavro_home()
    home.mkdir(parents=True, exist_ok=True)
    try:
        done = subprocess.run([sys.executable] + args, cwd=str(home), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, encoding="utf-8",
                              errors="replace", timeout=timeout)
    except subprocess.TimeoutExpired:
        return -1, "", "TimeoutExpired"
    except OSError as e:
        return -1, "", type(e).__name__
    return done.returncode, done.stdout, done.stderr


def upgrade():
    rc, out, err = run_python(["-m", "pip", "install", "-U", "--no-input",
                               "--disable-pip-version-check"] + REQUIREMENTS, PIP_TIMEOUT_S)
    tail = (err.strip() or out.strip())[-300:]
    return rc == 0, "升级完成" if rc == 0 else f"升级失败（rc={rc}）：{tail}"


def core_sync():
    rc, out, err = run_python(["-m", "tavro.core_sync", "--json"], SYNC_TIMEOUT_S)
    lines = out.strip().splitlines()
    try:
        result = json.loads(lines[-1]) if lines else None
    except ValueError:
        result = None
    if rc == 0 and isinstance(result, dict) and result.get("ok") is not False:
        r = result.get("result") or {}
        return True, f"核心记忆已同步：{result.get('items', '?')} 条（新增 {r.get('inserted', '?')} / 跳过 {r.get('skipped', '?')}）"
    detail = result.get("detail") if isinstance(result, dict) else (err.strip()[-300:] or f"rc={rc}")
    return False, f"核心记忆同步未完成：{detail}"


def ping():
    try:
        import tavro
        return True, f"tavro {tavro.__version__}"
    except ImportError as e:
        return False, f"tavro 包不可用：{type(e).__name__}"


# The only things a queued command can cause.
SAFE_ACTIONS = {
    "ping": ping,
    "core_sync": core_sync,
    "upgrade": upgrade,
}


class Lock:
    """One updater at a time: the daily run and the half-hourly one may meet."""

    def __init__(self):
        self.path = tavro_home() / LOCK_NAME
        self.held = False

    def __enter__(self):
        self.path.parent.mkdir(parents=True, exist_ok=True)
        for _ in range(2):
            try:
                fd = os.open(str(self.path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                os.write(fd, str(os.getpid()).encode())
                os.close(fd)
                self.held = True
                return self
            except FileExistsError:
                try:
                    if time.time() - self.path.stat().st_mtime > LOCK_STALE_S:
                        self.path.unlink()
                        continue
                except OSError:
                    continue
                return self
        return self

    def __exit__(self, *exc):
        if self.held:
            try:
                self.path.unlink()
            except OSError:
                pass


def update_all():
    ok_up, msg_up = upgrade()
    say(("✅ " if ok_up else "⚠️ ") + msg_up)
    ok_sync, msg_sync = core_sync()
    say(("✅ " if ok_sync else "⚠️ ") + msg_sync)
    return {"ok": ok_up and ok_sync, "upgrade": ok_up, "core_sync": ok_sync}


def actions_only():
    try:
        from tavro import settings as settings_mod
        from tavro.client import Client
        from tavro.text import redact
    except ImportError as e:
        return {"ok": False, "reason": "packages_missing", "detail": type(e).__name__}
    s = settings_mod.resolve()
    if not s.key:
        return {"ok": False, "reason": "no_key", "detail": "未找到团队 Key"}
    if not s.instance:
        return {"ok": False, "reason": "no_instance", "detail": "本机还没有实例身份（先运行安装器）"}
    client = Client(s)
    answer = client.get(ACTIONS_PATH, timeout=FETCH_TIMEOUT_S)
    if not answer.ok or not isinstance(answer.data, dict):
        return {"ok": False, "reason": "fetch_failed",
                "detail": redact(answer.describe(), s.secrets())[:300]}
    queued = answer.data.get("actions")
    done = []
    for action in queued if isinstance(queued, list) else []:
        if not isinstance(action, dict):
            continue
        action_id = str(action.get("id", ""))
        name = action.get("action")
        handler = SAFE_ACTIONS.get(name) if isinstance(name, str) else None
        if handler is None:
            status, detail = "rejected", "未知或不允许的指令，未执行"
        else:
            ok, detail = handler()
            status = "done" if ok else "failed"
        detail = redact(detail, s.secrets())[:300]
        shown = name if isinstance(name, str) and handler is not None else "?"
        say(f"{'✅' if status == 'done' else '⚠️'} 指令 {shown}：{status} —— {detail}")
        acked = False
        if ACTION_ID_RE.match(action_id):
            path = f"{ACTIONS_PATH}/{urllib.parse.quote(action_id, safe='')}/ack"
            acked = client.post(path, {"status": status, "detail": detail},
                                timeout=FETCH_TIMEOUT_S).ok
        done.append({"id": action_id if ACTION_ID_RE.match(action_id) else "",
                     "action": shown, "status": status, "acked": acked})
    return {"ok": all(d["status"] != "failed" for d in done), "actions": done}


def main(argv=None) -> int:
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(encoding="utf-8", errors="replace")
        except (AttributeError, ValueError):
            pass
    parser = argparse.ArgumentParser(prog="tavro_update.py")
    parser.add_argument("--actions-only", action="store_true",
                        help="only carry out the commands queued for this machine")
    args = parser.parse_args(argv)
    with Lock() as lock:
        if not lock.held:
            result = {"ok": True, "skipped": "another update is running"}
        elif args.actions_only:
            result = actions_only()
        else:
            result = update_all()
    print(json.dumps(result, ensure_ascii=False), flush=True)
    return 0 if result.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main())
