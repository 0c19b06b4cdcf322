from ._files import FileAdapter


class ClaudeAdapter(FileAdapter):
    """Claude: the user-level instructions and skills in `.claude`."""

    agent = "claude"
    dirname = ".claude"
    patterns = [
        ("CLAUDE.md", "persona", True),
        ("skills/*/SKILL.md", "skill", True),
    ]
