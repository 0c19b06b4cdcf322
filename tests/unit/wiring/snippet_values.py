"""Prints the three constants of a generated Harness snippet as one JSON line, read by the
Python parser itself (the file is not run: it imports httpx)."""
import ast
import json
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    tree = ast.parse(f.read(), sys.argv[1])
values = {}
for node in tree.body:
    if isinstance(node, ast.Assign) and len(node.targets) == 1:
        name = getattr(node.targets[0], "id", None)
        if name in ("KEY", "DEVICE_ID", "BASE"):
            values[name] = ast.literal_eval(node.value)
print(json.dumps(values, ensure_ascii=False))
