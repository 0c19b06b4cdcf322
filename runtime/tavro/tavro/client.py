"""The one client of the memory service for the runtime packages. Calls never raise: every
answer, or the lack of one, comes back as an Answer."""
from __future__ import annotations

import http.client
import json
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass
from typing import Any, Optional

from .settings import Settings

USER_AGENT = "tavro-runtime/0.3.7"


@dataclass
class Answer:
    ok: bool = False
    http: int = 0  # status code; 0 when no answer came
    data: Any = None  # the body parsed as JSON, when it was JSON
    reason: str = ""  # failure type name, or the error's detail / a piece of its body

    def describe(self) -> str:
        if self.http:
            return f"HTTP {self.http}: {self.reason}"
        return f"连不上记忆服务（{self.reason}）"


def _reason_from_body(raw: bytes) -> str:
    text = raw.decode("utf-8", errors="replace")
    try:
        data = json.loads(text)
        if isinstance(data, dict) and data.get("detail") is not None:
            return str(data["detail"])[:200]
    except ValueError:
        pass
    return text[:200]


def _opener(url: str) -> urllib.request.OpenerDirector:
    host = urllib.parse.urlsplit(url).hostname or ""
    if host in ("127.0.0.1", "localhost", "::1"):
        # A proxy from the environment must not swallow calls to a service on this machine.
        return urllib.request.build_opener(urllib.request.ProxyHandler({}))
    return urllib.request.build_opener()


class Client:
    def __init__(self, settings: Settings):
        self.s = settings

    def headers(self, with_key: bool = True) -> dict:
        h = {"User-Agent": USER_AGENT, "Accept": "application/json"}
        if with_key and self.s.key:
            h["x-api-key"] = self.s.key
        if with_key and self.s.subject:
            h["x-tavro-agent"] = self.s.subject
        if with_key and self.s.instance:
            h["x-tavro-instance"] = self.s.instance
        return h

    def call(
        self,
        method: str,
        path: str,
        body: Optional[dict] = None,
        timeout: float = 30.0,
        with_key: bool = True,
    ) -> Answer:
        url = self.s.base_url + path
        data = None
        headers = self.headers(with_key)
        if body is not None:
            data = json.dumps(body, ensure_ascii=False).encode("utf-8")
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(url, data=data, headers=headers, method=method)
        try:
            with _opener(url).open(req, timeout=timeout) as resp:
                raw = resp.read()
                status = resp.status
        except urllib.error.HTTPError as e:
            try:
                raw = e.read()
            except OSError:
                raw = b""
            return Answer(ok=False, http=e.code, reason=_reason_from_body(raw))
        except urllib.error.URLError as e:
            inner = e.reason if isinstance(e.reason, BaseException) else e
            return Answer(ok=False, http=0, reason=type(inner).__name__)
        except (OSError, ValueError, http.client.HTTPException) as e:  # time-outs, resets, bad URLs
            return Answer(ok=False, http=0, reason=type(e).__name__)
        if not raw.strip():
            return Answer(ok=True, http=status, data={})
        try:
            parsed = json.loads(raw.decode("utf-8", errors="replace"))
        except ValueError:
            return Answer(ok=False, http=status, reason="JSONDecodeError")
        return Answer(ok=True, http=status, data=parsed)

    def post(self, path: str, body: dict, timeout: float = 30.0) -> Answer:
        return self.call("POST", path, body, timeout)

    def get(self, path: str, timeout: float = 30.0, with_key: bool = True) -> Answer:
        return self.call("GET", path, None, timeout, with_key)


def count(v) -> int:
    """A count field of an answer; anything but a number counts 0."""
    return int(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else 0
