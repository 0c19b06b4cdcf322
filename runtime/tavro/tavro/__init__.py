"""Tavro memory service: the shared client, the importers and the core memory sync."""

__version__ = "0.3.7"
