"""A folder the program is started in: it holds the firmware it copies."""

import os
import tempfile


def firmware_folder(prefix, content=b"firmware", name="update.fup"):
    """A new temporary folder holding `name` with `content`; the caller removes it."""
    folder = tempfile.mkdtemp(prefix=prefix)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(content)
    return folder
