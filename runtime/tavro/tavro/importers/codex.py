from ._files import FileAdapter


class CodexAdapter(FileAdapter):
    """CodeX: the global instructions, local skills and saved memories in `.codex`."""

    agent = "codex"
    dirname = ".codex"
    patterns = [
        ("AGENTS.md", "persona", True),
        ("skills/*/SKILL.md", "skill", True),
        ("memories/**/*.md", "memory", False),
    ]
