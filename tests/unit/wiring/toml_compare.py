"""Reads two config.toml files with Python's tomllib and prints, as one JSON line, the Tavro
table of the first ("entry", null when absent) and whether everything else in the two files
parses equal ("rest_equal")."""
import json
import math
import sys
import tomllib

TABLE = ("mcp_servers", "tavro")


def load(path):
    with open(path, "rb") as f:
        return tomllib.load(f)


def without_entry(doc):
    parent = doc
    for part in TABLE[:-1]:
        parent = parent.get(part)
        if not isinstance(parent, dict):
            return doc
    parent.pop(TABLE[-1], None)
    # A parent left empty counts as absent, as in the installer: appending our table creates it.
    if not parent:
        doc.pop(TABLE[0])
    return doc


def comparable(value):
    # NaN is equal to itself here: the same file read twice must compare equal.
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [comparable(v) for v in value]
    return value


after = load(sys.argv[1])
entry = after.get(TABLE[0], {}).get(TABLE[1]) if isinstance(after.get(TABLE[0]), dict) else None
result = {"entry": entry}
if len(sys.argv) > 2:
    before = load(sys.argv[2]) if sys.argv[2] != "-" else {}
    result["rest_equal"] = comparable(without_entry(after)) == comparable(without_entry(before))
print(json.dumps(result, ensure_ascii=False, default=str))
