import json
import subprocess
import sys

from _support import PACKAGE_PATHS, TempHome, clean_env

WRITER = """
import sys
from tavro_mcp.telemetry import append_line
path, tag = sys.argv[1], sys.argv[2]
for i in range(300):
    append_line(path, ('{"tag": "%s", "i": %d, "pad": "%s"}\\n' % (tag, i, "记" * 3000)).encode())
"""


class Appends(TempHome):
    def test_servers_writing_at_once_never_interleave_rows(self):
        path = self.tavro_home / "events.jsonl"
        env = clean_env(self.home, PYTHONPATH=":".join(PACKAGE_PATHS))
        procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(n)], env=env)
                 for n in range(4)]
        for p in procs:
            self.assertEqual(p.wait(120), 0)
        rows = [json.loads(l) for l in path.read_text(encoding="utf-8").splitlines()]
        self.assertEqual(len(rows), 1200)
        for tag in "0123":
            self.assertEqual([r["i"] for r in rows if r["tag"] == tag], list(range(300)))
