"""Tavro memory tools for agent hosts, served over MCP on standard input and output."""

__version__ = "0.3.7"
