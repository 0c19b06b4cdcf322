"""Prints, as one JSON line, the Tavro server table of a config.toml as a real TOML parser reads it."""
import json
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    doc = tomllib.load(f)
table = sys.argv[2] if len(sys.argv) > 2 else "mcp_servers.tavro"
for part in table.split("."):
    doc = doc[part]
print(json.dumps(doc, ensure_ascii=False))
