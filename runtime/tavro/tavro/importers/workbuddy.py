from ._files import FileAdapter


class WorkBuddyAdapter(FileAdapter):
    """WorkBuddy keeps its identity files and skills directly in `.workbuddy`."""

    agent = "workbuddy"
    dirname = ".workbuddy"
    patterns = [
        ("IDENTITY.md", "persona", True),
        ("SOUL.md", "persona", True),
        ("USER.md", "persona", True),
        ("MEMORY.md", "memory", True),
        ("skills/*/SKILL.md", "skill", True),
        ("memory/**/*.md", "memory", False),
    ]
