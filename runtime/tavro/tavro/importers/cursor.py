from ._files import FileAdapter


class CursorAdapter(FileAdapter):
    """Cursor: the user's rule files in `.cursor/rules`."""

    agent = "cursor"
    dirname = ".cursor"
    patterns = [
        ("rules/**/*.mdc", "memory", False),
        ("rules/**/*.md", "memory", False),
    ]
